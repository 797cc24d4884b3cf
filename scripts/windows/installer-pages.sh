#!/usr/bin/env bash
# The installer's wizard under Wine on a virtual X screen (WINEPREFIX is the
# caller's), driven with the keyboard, with a screenshot of each page in
# OUT_DIR: the directory page with a folder that cannot be written
# (1-pasta-bloqueada.png) and its refusal (2-recusa.png), which keeps the
# wizard on that page; then a normal install: the directory page
# (3-pasta.png), the files page (4-instalando.png), the finish page
# (5-concluido.png).
#   bash scripts/windows/installer-pages.sh SETUP_EXE OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
setup="$1" out="$2"
rm -rf "$out"; mkdir -p "$out"
out="$(cd "$out" && pwd)"
fail() { echo "installer-pages: $*" >&2; exit 1; }
source "$here/x-screen.sh"
source "$here/wine-profile.sh"

# Waits up to 30 s for a visible window whose title matches; its id.
window_named() {
  local id=""
  for _ in $(seq 150); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | tail -1 || true)
    [[ -n "$id" ]] && { echo "$id"; return 0; }
    sleep 0.2
  done
  return 1
}
shot() { sleep 1; import -window root "$out/$1"; }

locked="$WINEPREFIX/drive_c/bloqueada"
mkdir -p "$locked"
chattr +i "$locked" 2>/dev/null || fail "no immutable folder on this file system"
in_wine_desktop "$setup" '/D=C:\bloqueada\Warvel' >"$out/wizard.out" 2>&1 &
pids+=($!)
window_named 'Instalação do Warvel|Warvel' >/dev/null || { chattr -i "$locked"; fail "no wizard"; }
focus_wine_desktop
shot 1-pasta-bloqueada.png
xdotool key Return
sleep 2
shot 2-recusa.png
xdotool key Return
sleep 1
chattr -i "$locked"
rmdir "$locked"
[[ ! -e "$locked/Warvel" ]] || fail "the wizard wrote into the refused folder"
wineserver -k 2>/dev/null || true
sleep 1

in_wine_desktop "$setup" >"$out/wizard2.out" 2>&1 &
pids+=($!)
window_named 'Instalação do Warvel|Warvel' >/dev/null || fail "no wizard the second time"
focus_wine_desktop
shot 3-pasta.png
xdotool key Return
sleep 0.5
shot 4-instalando.png
for _ in $(seq 240); do [[ -f "$app/uninstall.exe" ]] && break; sleep 0.5; done
[[ -f "$app/uninstall.exe" ]] || fail "the wizard installed nothing"
sleep 5
shot 5-concluido.png
echo "installer-pages: $(ls "$out"/*.png | wc -l) screenshots in $out"
