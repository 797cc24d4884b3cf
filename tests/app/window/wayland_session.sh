#!/usr/bin/env bash
# The real client in a Wayland session (weston, headless, with XWayland):
# with no QT_QPA_PLATFORM of the user's it must start on xcb through
# XWayland, the only way it can place its own windows there; without an X
# server it starts on Wayland and notes once in its log that the desktop
# places its windows; a user's own QT_QPA_PLATFORM wins.
# Usage: wayland_session.sh WARVEL_EXECUTABLE
set -euo pipefail
warvel=$1
work=$(mktemp -d)
weston_pid=
cleanup() {
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR=$work/run
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# XWayland puts its socket here; on a desktop the folder is already there.
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix

socket=warvel-test-$$
weston --backend=headless-backend.so --xwayland --socket="$socket" --idle-time=0 >"$work/weston.log" 2>&1 &
weston_pid=$!
display=
for _ in $(seq 100); do
  display=$(grep -oE 'xserver listening on display :[0-9]+' "$work/weston.log" | grep -oE ':[0-9]+$' || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || { cat "$work/weston.log" >&2; echo "weston gave no X display" >&2; exit 1; }

# Starts the client with the given environment and prints the platform
# plugins its process mapped once the window is up.
plugins_of() {
  local data=$work/data pid plugins=
  mkdir -p "$data"
  env -u QT_QPA_PLATFORM -u DISPLAY LANG=pt_BR.UTF-8 WVL_DATA_DIR="$data" XDG_SESSION_TYPE=wayland \
    WAYLAND_DISPLAY="$socket" "$@" "$warvel" >>"$work/client.out" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    plugins=$(grep -oE 'libq(xcb|wayland-[a-z]+)\.so' "/proc/$pid/maps" 2>/dev/null | sort -u | tr '\n' ' ' || true)
    [ -n "$plugins" ] && break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "${plugins% }"
}
fail() { echo "wayland_session: $*" >&2; cat "$work/client.out" >&2 || true; exit 1; }
note="Sessão Wayland sem XWayland: a área de trabalho posiciona as janelas do Warvel."

got=$(plugins_of DISPLAY="$display")
[ "$got" = libqxcb.so ] || fail "with XWayland the client mapped '$got', not libqxcb.so"
grep -qF "$note" "$work/data/client.log" 2>/dev/null && fail "the note was logged with XWayland at hand"

got=$(plugins_of QT_QPA_PLATFORM=wayland DISPLAY="$display")
[ "$got" = libqwayland-generic.so ] || fail "the user's wayland choice mapped '$got'"

got=$(plugins_of)
[ "$got" = libqwayland-generic.so ] || fail "without an X server the client mapped '$got'"
[ "$(grep -cF "$note" "$work/data/client.log")" -eq 1 ] || fail "the note is not in the log exactly once"
echo "wayland_session: xcb through XWayland, the user's choice kept, Wayland with its note without X"
