#!/usr/bin/env bash
# Resident memory and CPU share of the client over one idle minute with the
# panel open (it slides out by itself at start). Goals: under 60 MB resident
# and under 1 % of one core.
# Usage: bench/app/idle_usage.sh [build-dir] [seconds]
set -euo pipefail
BUILD_DIR="${1:-build}"
SECONDS_TO_WATCH="${2:-60}"
DATA_DIR="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$DATA_DIR"' EXIT

WVL_DATA_DIR="$DATA_DIR" QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$BUILD_DIR/bin/warvel" >/dev/null 2>&1 &
PID=$!
sleep 5  # start-up, first slide and the 2.5 s update check are not idle time

ticks() { awk '{print $14 + $15}' "/proc/$PID/stat"; }
HZ=$(getconf CLK_TCK)
start_ticks=$(ticks)
sleep "$SECONDS_TO_WATCH"
end_ticks=$(ticks)
rss_kb=$(awk '/VmRSS/ {print $2}' "/proc/$PID/status")
hwm_kb=$(awk '/VmHWM/ {print $2}' "/proc/$PID/status")

awk -v t=$((end_ticks - start_ticks)) -v hz="$HZ" -v s="$SECONDS_TO_WATCH" -v rss="$rss_kb" -v hwm="$hwm_kb" 'BEGIN {
  printf "cpu share over %d s: %.3f %% of one core\n", s, 100 * t / hz / s
  printf "resident: %.1f MB (peak %.1f MB)\n", rss / 1024, hwm / 1024
}'
