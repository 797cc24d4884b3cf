#!/usr/bin/env bash
# Under Wine (WINEPREFIX set by the caller): runs the installer with the
# updater's three switches, checks the installed program's self-check, then,
# installing the same release over itself each time:
#   - a client that does not quit is asked, then ended; a warvel.exe of
#     another folder runs on;
#   - the real client closes cleanly when asked (exit code 0), and a second
#     start brings the first one's panel out and leaves;
#   - an upgrade removes what only the previous install list names, and
#     nothing outside the folder;
#   - a file held open aborts the install with a non-zero exit, the old
#     version stays registered and no client is started;
#   - a folder that cannot be written is refused (exit code not 0);
# and last uninstalls silently with the client running: the client is
# closed, the program and its folder go, the user's data folder stays.
#   bash scripts/windows/install-check.sh SETUP_EXE OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
setup="$1" out="$2"
rm -rf "$out"; mkdir -p "$out"
out="$(cd "$out" && pwd)"
fail() { echo "install-check: $*" >&2; exit 1; }
source "$here/wine-profile.sh"
switches=(/SILENT /CLOSEAPPLICATIONS /NORESTART)

# The stand-ins (client_double.cpp): a client that never quits, a holder of
# a file, a channel probe.
double="$out/client_double.exe"
x86_64-w64-mingw32-g++-posix -municode -O2 -static -o "$double" "$here/client_double.cpp"
ask() { wine "$double" --ask "$1" 2>/dev/null | tr -d '\r'; }
# Waits up to 60 s for a client to hold the channel.
wait_for_channel() {
  for _ in $(seq 120); do [[ -n "$(ask pid)" ]] && return 0; sleep 0.5; done
  return 1
}
# Waits up to 60 s for the background process to end; its exit code.
wait_exit() {
  for _ in $(seq 120); do kill -0 "$1" 2>/dev/null || break; sleep 0.5; done
  kill -0 "$1" 2>/dev/null && return 255
  local status=0
  wait "$1" || status=$?
  return "$status"
}
stop_all() { wineserver -k 2>/dev/null || true; sleep 1; }
start_client() { QT_QPA_PLATFORM=offscreen "$here/wine-run.sh" "$app/warvel.exe" >>"$out/client.out" 2>&1 & }

# A clean start: no earlier install of this prefix, wherever it went.
wine reg delete 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Warvel' /f >/dev/null 2>&1 || true
rm -rf "$app"

# The data folder a user already has must survive every step.
mkdir -p "$data"
marker="$data/install-check-marker.txt"
echo "kept" >"$marker"

# The installer starts the client again when it is done (as after an update):
# that client is ended with the prefix's other programs below.
wine "$setup" "${switches[@]}" || fail "the installer ended with $?"
for f in warvel.exe warvel-linkcheck.exe Qt6Core.dll platforms/qwindows.dll certs/server.crt uninstall.exe \
  install-files.txt; do
  [[ -f "$app/$f" ]] || fail "not installed: $f"
done
version=$(installed_version)
echo "install-check: installed silently into $(winepath -w "$app"), version $version"
sleep 2
stop_all

status=0
QT_QPA_PLATFORM=offscreen "$here/wine-run.sh" "$app/warvel.exe" --self-test "$(winepath -w "$out/report")" \
  >"$out/self-test.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || { cat "$out/report/result.json" >&2 2>/dev/null; fail "the installed self-check failed ($status)"; }
grep -q '"passed": *true' "$out/report/result.json" || fail "the installed self-check did not pass"
echo "install-check: the installed program's self-check passed"

# A client that answers but never quits, in the installed folder, and an
# idle warvel.exe of another folder.
cp "$double" "$app/warvel.exe"
mkdir -p "$out/other"
cp "$double" "$out/other/warvel.exe"
wine "$app/warvel.exe" --stubborn >/dev/null 2>&1 &
stubborn=$!
wine "$out/other/warvel.exe" --idle >/dev/null 2>&1 &
other=$!
wait_for_channel || fail "the stubborn client holds no channel"
wine "$setup" "${switches[@]}" || fail "the installer ended with $? over a client that does not quit"
status=0
wait_exit "$stubborn" || status=$?
[[ $status -ne 255 ]] || fail "the client that does not quit still runs"
[[ $status -ne 0 ]] || fail "the stubborn client ended by itself?"
kill -0 "$other" 2>/dev/null || fail "the installer ended the warvel.exe of another folder"
cmp -s "$double" "$app/warvel.exe" && fail "warvel.exe was not replaced"
echo "install-check: a client that does not quit was ended ($status); the warvel.exe of another folder runs on"
stop_all

# The real client: a second start leaves it in place; the installer's
# request closes it cleanly.
start_client
client=$!
wait_for_channel || fail "the installed client holds no channel"
first_pid="$(ask pid)"
status=0
timeout 60 "$here/wine-run.sh" "$app/warvel.exe" >/dev/null 2>&1 || status=$?
[[ $status -eq 0 ]] || fail "the second start ended with $status"
[[ "$(ask pid)" == "$first_pid" ]] || fail "the second start replaced the first client"
kill -0 "$client" 2>/dev/null || fail "the first client went with the second start"
echo "install-check: a second start left the running client ($first_pid) in place and exited"
wine "$setup" "${switches[@]}" || fail "the installer ended with $? over the running client"
status=0
wait_exit "$client" || status=$?
[[ $status -eq 0 ]] || fail "the running client did not close cleanly ($status)"
echo "install-check: the running client closed cleanly when the installer asked"
stop_all

# An upgrade: what the previous list names and this version does not
# install goes; an unlisted file and anything outside the folder stay.
mkdir -p "$app/plugins-antigos"
echo x >"$app/antigo.dll"
echo x >"$app/plugins-antigos/velho.dll"
echo x >"$app/notas do usuário.txt"
echo x >"$app/../fora.txt"
printf 'antigo.dll\r\nplugins-antigos\\velho.dll\r\n..\\fora.txt\r\nC:\\fora.txt\r\n' >>"$app/install-files.txt"
wine "$setup" "${switches[@]}" || fail "the upgrade ended with $?"
[[ ! -e "$app/antigo.dll" && ! -e "$app/plugins-antigos" ]] || fail "the upgrade left the previous version's files"
[[ -f "$app/notas do usuário.txt" ]] || fail "the upgrade removed a file it never installed"
[[ -f "$app/../fora.txt" ]] || fail "the upgrade followed a list line out of the folder"
grep -q antigo "$app/install-files.txt" && fail "the new list still names the old files"
[[ -f "$app/Qt6Core.dll" ]] || fail "the upgrade removed a file of this version"
rm -f "$app/notas do usuário.txt" "$app/../fora.txt"
echo "install-check: the upgrade removed what only the previous version had"
stop_all

# A file that cannot be written: exit code not 0, the registered version
# unchanged, no client started.
wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Warvel' /v DisplayVersion /d 0.0.1 /f >/dev/null 2>&1
wine "$double" --hold "$(winepath -w "$app/Qt6Core.dll")" >/dev/null 2>&1 &
holder=$!
sleep 2
kill -0 "$holder" 2>/dev/null || fail "could not hold Qt6Core.dll"
status=0
wine "$setup" "${switches[@]}" || status=$?
[[ $status -ne 0 ]] || fail "the installer reported success with Qt6Core.dll held open"
[[ "$(installed_version)" == 0.0.1 ]] || fail "a failed install registered version $(installed_version)"
sleep 3
[[ -z "$(ask pid)" ]] || fail "a failed install started the client"
echo "install-check: a file held open failed the install (exit $status), nothing registered, no client started"
stop_all
wine "$setup" "${switches[@]}" || fail "the install after the failed one ended with $?"
[[ "$(installed_version)" == "$version" ]] || fail "still $(installed_version) after a good install"
stop_all

# A folder nobody can write: an immutable one (root, as here, writes
# anywhere else; a path under a file NSIS itself replaces by the default).
locked="$WINEPREFIX/drive_c/bloqueada"
mkdir -p "$locked"
if chattr +i "$locked" 2>/dev/null; then
  status=0
  wine "$setup" "${switches[@]}" '/D=C:\bloqueada\Warvel' || status=$?
  chattr -i "$locked"
  [[ $status -ne 0 ]] || fail "the installer accepted a folder it cannot write"
  [[ "$(wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Warvel' /v InstallLocation 2>/dev/null |
    tr -d '\r' | grep -c bloqueada)" == 0 ]] || fail "the refused folder was registered"
  echo "install-check: a folder that cannot be written was refused (exit $status)"
else
  echo "install-check: no immutable folder on this file system; the refused folder is not checked"
fi
rmdir "$locked"
stop_all

# The uninstaller with the client running.
start_client
client=$!
wait_for_channel || fail "the installed client holds no channel"
wine "$app/uninstall.exe" /S
status=0
wait_exit "$client" || status=$?
[[ $status -eq 0 ]] || fail "the uninstaller did not close the running client ($status)"
timeout 120 wineserver -w || true
[[ ! -e "$app" ]] || fail "the uninstaller left $(find "$app" | head -5)"
[[ -f "$marker" ]] || fail "the uninstaller removed the user's data folder"
rm -f "$marker"
echo "install-check: uninstalled with the client running: it closed, the folder went, the data folder stays"
echo "$version" >"$out/version"
