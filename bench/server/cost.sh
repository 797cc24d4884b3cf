#!/usr/bin/env bash
# The server's CPU per 1,000 held players, before and after: an older
# warvel-server against this tree's, in turns, at one size, each with the
# server and the load generator pinned to different cores. One run is noisy
# on a shared machine; the median of the turns is what to quote.
#   bench/server/cost.sh OLD_SERVER [BUILD_DIR] [CLIENTS] [TURNS] [HOLD_SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
OLD="${1:?the older warvel-server to compare with}"
BUILD="${2:-build}"
CLIENTS="${3:-2500}"
TURNS="${4:-3}"
HOLD="${5:-20}"
cmake --build "$BUILD" --target warvel-server warvel_load_gen >/dev/null
NEW="$BUILD/bin/warvel-server"

row() { "$BUILD/bin/warvel_load_gen" --server "$1" --sizes "$CLIENTS" --hold "$HOLD" --step 500 --pin 1 |
  awk '$1 ~ /^[0-9]+$/ {print $7, $8}' | tr -d '%'; }
median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
old_rows=() new_rows=()
for ((t = 1; t <= TURNS; t++)); do
  old_rows+=("$(row "$OLD")")
  new_rows+=("$(row "$NEW")")
  echo "turn $t: old ${old_rows[-1]}, new ${new_rows[-1]} (server CPU %, per 1,000 players)"
done
old=$(printf '%s\n' "${old_rows[@]}" | cut -d' ' -f2 | median)
new=$(printf '%s\n' "${new_rows[@]}" | cut -d' ' -f2 | median)
echo "median server CPU per 1,000 players at $CLIENTS: old $old %, new $new % of a core ($(awk -v o="$old" -v n="$new" 'BEGIN {printf "%.0f", 100 * n / o}') % of old)"
