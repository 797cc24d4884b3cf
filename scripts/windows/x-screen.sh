# Sourced by the Wine checks that need a screen: starts a virtual X screen
# (1600x900, 24 bits) in a Brazilian locale, adds its process to `pids` and
# waits until it answers. Also ends Wine's programs with the caller's cleanup.
display=":$((120 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display" LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
xdpyinfo >/dev/null 2>&1 || { echo "no virtual X screen on $display" >&2; exit 1; }
