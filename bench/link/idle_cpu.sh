#!/usr/bin/env bash
# CPU share of the network thread over an idle session: warvel-linkcheck
# against the party-server double on 127.0.0.1:8765, five heartbeats and two
# roster requests a second. Goal: under 0.5 % of one core.
#   bench/link/idle_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
BIN="${1:-build}/bin"
MEASURE="${2:-60}"
work=$(mktemp -d)
trap 'kill $tool $double 2>/dev/null || true; rm -rf "$work"' EXIT

"$BIN/warvel-party-double" --seconds $((MEASURE + 20)) >"$work/double.out" &
double=$!
for _ in $(seq 100); do [ -s "$work/double.out" ] && break; sleep 0.1; done
ca=$(head -n 1 "$work/double.out")

echo segredo | WVL_TLS_CA="$ca" "$BIN/warvel-linkcheck" --name Ana --login ana --party join:ABCD2345 \
  --server 127.0.0.1 --seconds $((MEASURE + 6)) >"$work/events.jsonl" 2>/dev/null &
tool=$!
sleep 3  # past the handshake

# utime + stime in clock ticks of every thread but the main one (the network thread).
ticks() {
  local total=0
  for task in /proc/$tool/task/*; do
    [ "$(basename "$task")" = "$tool" ] && continue
    total=$((total + $(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')))
  done
  echo $total
}
main_ticks() { sed 's/.*) //' "/proc/$tool/task/$tool/stat" | awk '{print $12 + $13}'; }

hz=$(getconf CLK_TCK)
start_net=$(ticks); start_main=$(main_ticks); start_time=$(date +%s.%N)
sleep "$MEASURE"
end_net=$(ticks); end_main=$(main_ticks); end_time=$(date +%s.%N)
wait $tool

awk -v n=$((end_net - start_net)) -v m=$((end_main - start_main)) -v hz="$hz" -v t0="$start_time" -v t1="$end_time" 'BEGIN {
  wall = t1 - t0
  printf "window %.1f s\n", wall
  printf "network thread: %.2f s CPU = %.3f %% of one core\n", n / hz, 100 * n / hz / wall
  printf "main thread (printing events): %.2f s CPU = %.3f %% of one core\n", m / hz, 100 * m / hz / wall
}'
echo "events: $(grep -c '"latency"' "$work/events.jsonl") latency, $(grep -c '"roster"' "$work/events.jsonl") roster"
