#!/usr/bin/env bash
# The client's footprint over a minute signed in to the demo server in a party
# of five (the demo crew fills the other four seats), beside a bare Qt window
# of the panel's size started on the same display and measured over the same
# minute: resident memory, proportional set size and CPU share of each.
# Goal: the client's resident memory at most 1.6 times the bare window's.
# A third window, the floor, draws a panel's worth of text and holds one TLS
# link to the same server: what any such client pays before its own code.
# Needs Xvfb and xdotool; the demo server takes 127.0.0.1:8765.
# Usage: bench/app/footprint.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BIN="$(cd "${1:-build}" && pwd)/bin"
WATCH="${2:-60}"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

display=":$((80 + RANDOM % 100))"
Xvfb "$display" -screen 0 1600x900x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display" LANG=pt_BR.UTF-8 LC_ALL=pt_BR.UTF-8 WVL_DATA_DIR="$work/data"
mkdir -p "$WVL_DATA_DIR"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$BIN/warvel-server" --demo >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 300); do grep -q '^password: ' "$work/server.out" 2>/dev/null && break; sleep 0.1; done
field() { sed -n "s/^$1: //p" "$work/server.out"; }
ca=$(field ca); login=$(field login); password=$(field password)
[ -n "$password" ] || { cat "$work/server.err" >&2; echo "the demo server did not start" >&2; exit 1; }

# Signed-in details and a party to create, as a returning player has them.
request_id=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat >"$WVL_DATA_DIR/config.json" <<JSON
{"player_name": "Ana", "account_email": "$login",
 "party": {"action": "create", "request_id": "$request_id", "world": "Auroria", "hunt": "Baratinha"}}
JSON

WVL_TLS_CA="$ca" "$BIN/warvel" >"$work/client.out" 2>&1 &
client=$!
pids+=($client)
# The handle shows first and the panel slides out a moment later: wait for a
# window well above the handle's size, so the sign-in lands on the form.
panel=""
for _ in $(seq 150); do
  panel=$( { xdotool search --onlyvisible --pid "$client" --name '.' 2>/dev/null || true; } | while read -r w; do
    eval "$(xdotool getwindowgeometry --shell "$w")"; echo "$((WIDTH * HEIGHT)) $w $WIDTH $HEIGHT"; done | sort -n | tail -1)
  [ -n "$panel" ] && [ "${panel%% *}" -gt 40000 ] && break
  sleep 0.2
done
[ -n "$panel" ] || { echo "the client showed no window" >&2; exit 1; }
read -r _ panel_id width height <<<"$panel"
# The sign-in form has the login and the name already: click into the
# password field (the third row of the form) and type it.
sleep 2
xdotool mousemove --window "$panel_id" 249 381 click 1
sleep 0.5
xdotool type --delay 30 "$password"
xdotool key Return

"$BIN/bare_window" "$width" "$height" >/dev/null 2>&1 &
bare=$!
pids+=($bare)
"$BIN/floor_window" "$width" "$height" localhost 8765 "$ca" >"$work/floor.err" 2>&1 &
floor=$!
pids+=($floor)
sleep 8  # sign-in, the party forms, start-up of both is over

ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/${3:-status}"; }
hz=$(getconf CLK_TCK)
kill -0 "$floor" 2>/dev/null || { cat "$work/floor.err" >&2; echo "the floor window did not start" >&2; exit 1; }
c0=$(ticks $client); b0=$(ticks $bare); f0=$(ticks $floor); t0=$(date +%s.%N)
sleep "$WATCH"
c1=$(ticks $client); b1=$(ticks $bare); f1=$(ticks $floor); t1=$(date +%s.%N)

report() {  # NAME PID TICKS
  LC_ALL=C awk -v name="$1" -v rss="$(kb "$2" VmRSS)" -v pss="$(kb "$2" Pss smaps_rollup)" -v t="$3" -v hz="$hz" \
      -v wall="$(echo "$t1 - $t0" | bc)" 'BEGIN {
    printf "%-8s resident %6.1f MB  proportional %6.1f MB  cpu %.3f %% of one core\n", name, rss / 1024, pss / 1024, 100 * t / hz / wall }'
}
echo "panel ${width}x${height}, ${WATCH} s"
report client $client $((c1 - c0))
report bare $bare $((b1 - b0))
report floor $floor $((f1 - f0))
LC_ALL=C awk -v c="$(kb $client VmRSS)" -v b="$(kb $bare VmRSS)" -v f="$(kb $floor VmRSS)" 'BEGIN {
  printf "ratio    %.2f (goal at most 1.60); the floor is %.2f of the bare window, the client %.2f of the floor\n", c / b, f / b, c / f }'
# For finding where the memory goes: the client's mappings and a screenshot.
[ -z "${WVL_FOOTPRINT_SMAPS:-}" ] || cp "/proc/$client/smaps" "$WVL_FOOTPRINT_SMAPS"
[ -z "${WVL_FOOTPRINT_SHOT:-}" ] || import -window root "$WVL_FOOTPRINT_SHOT"
