# Sourced by the Wine checks that need a screen: starts a virtual X screen
# (1600x900, 24 bits) in a Brazilian locale and waits until it answers. The
# caller adds the programs it starts to `pids`; at exit they, the screen and
# Wine's programs are ended.
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
display=":$((120 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display" LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "no virtual X screen on $display" >&2; exit 1; }

# Wine's own top-level windows never get the keyboard with no window manager
# on the screen; a Wine desktop of the screen's size takes the X focus and
# hands it on as Windows does. Programs run in it; keys go to it once focused.
in_wine_desktop() { wine explorer /desktop=Warvel,1600x900 "$@"; }
focus_wine_desktop() {
  local desktop
  desktop=$(xdotool search --name 'Wine desktop' 2>/dev/null | head -1 || true)
  [[ -n "$desktop" ]] || { echo "no Wine desktop window" >&2; return 1; }
  xdotool windowfocus --sync "$desktop"
}
