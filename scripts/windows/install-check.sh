#!/usr/bin/env bash
# Under Wine (WINEPREFIX set by the caller): runs the installer with the
# updater's three switches, checks the installed program's self-check, then
# uninstalls silently: the program goes, the user's data folder stays.
#   bash scripts/windows/install-check.sh SETUP_EXE OUT_DIR
set -euo pipefail
setup="$1" out="$2"
rm -rf "$out"; mkdir -p "$out"
fail() { echo "install-check: $*" >&2; exit 1; }
source "$(dirname "$0")/wine-profile.sh"

# The data folder a user already has must survive both steps.
mkdir -p "$data"
marker="$data/install-check-marker.txt"
echo "kept" >"$marker"

# The installer starts the client again when it is done (as after an update):
# that client is ended with the prefix's other programs below.
wine "$setup" /SILENT /CLOSEAPPLICATIONS /NORESTART || fail "the installer ended with $?"
for f in warvel.exe warvel-linkcheck.exe Qt6Core.dll platforms/qwindows.dll certs/server.crt uninstall.exe; do
  [[ -f "$app/$f" ]] || fail "not installed: $f"
done
version=$(installed_version)
echo "install-check: installed silently into $(winepath -w "$app"), version $version"
sleep 2
wineserver -k 2>/dev/null || true

status=0
QT_QPA_PLATFORM=offscreen "$(dirname "$0")/wine-run.sh" "$app/warvel.exe" --self-test "$(winepath -w "$out/report")" \
  >"$out/self-test.log" 2>&1 || status=$?
[[ $status -eq 0 ]] || { cat "$out/report/result.json" >&2 2>/dev/null; fail "the installed self-check failed ($status)"; }
grep -q '"passed": *true' "$out/report/result.json" || fail "the installed self-check did not pass"
echo "install-check: the installed program's self-check passed"

wine "$app/uninstall.exe" /S
wineserver -w
[[ ! -e "$app" ]] || fail "the uninstaller left $(find "$app" | head -5)"
[[ -f "$marker" ]] || fail "the uninstaller removed the user's data folder"
rm -f "$marker"
echo "install-check: uninstalled; the data folder stays"
echo "$version" >"$out/version"
