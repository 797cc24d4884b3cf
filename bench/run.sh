#!/usr/bin/env bash
# Runs every benchmark and measuring script against one build and prints one
# table: figure, value, goal. Takes a quarter of an hour or so; the load run and the
# sound check install what they need (pulseaudio, Xvfb and xdotool).
#   bench/run.sh [BUILD_DIR]          (default build/, a release build)
#   WVL_BENCH_LOAD_SIZES=1000,5000 bench/run.sh   to change the load steps
#   WVL_BENCH_RESTART_CLIENTS=5000 bench/run.sh    to change the restart run's size
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build}"
BIN="$BUILD/bin"
LOAD_SIZES="${WVL_BENCH_LOAD_SIZES:-1000}"
RESTART_CLIENTS="${WVL_BENCH_RESTART_CLIENTS:-1000}"
cmake --build "$BUILD" -j "$(nproc)" --target warvel warvel-server warvel-linkcheck warvel-party-double \
  app_bench link_bench warvel_server_bench updates_bench warvel_load_gen warvel_abuse_bench warvel_books_bench alert_timing_probe
  bare_window >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

rows=()
row() { rows+=("$(printf '%-46s %16s   %s' "$1" "$2" "$3")"); }
# The real time of one benchmark from Google Benchmark's JSON, in its unit.
bench_json() { "$BIN/$1" --benchmark_format=json --benchmark_filter="${2:-.}" 2>/dev/null >"$work/$1.json"; }
figure() { jq -r --arg n "$2" --arg f "$3" '.benchmarks[] | select(.name | startswith($n)) | .[$f]' "$work/$1.json" | head -1; }
fmt() { awk -v v="$1" -v d="${2:-1}" 'BEGIN { printf "%.*f", d, v }'; }

echo "client: roster rendering" >&2
bench_json app_bench
row "five cards rendered per roster" "$(fmt "$(figure app_bench BM_RenderRoster real_time)" 1) us" "under 1000 us"
row "roster sampled, five cards with history drawn" "$(fmt "$(figure app_bench BM_RosterWithFiveHistoryLines real_time)" 1) us" "under 1000 us"
row "five history lines painted" "$(fmt "$(figure app_bench BM_PaintFiveHistoryLines real_time)" 1) us" "-"

echo "link: messages" >&2
bench_json link_bench
row "heartbeat encoded" "$(fmt "$(figure link_bench heartbeat_encode real_time)" 0) ns" "-"
row "roster of five parsed" "$(fmt "$(figure link_bench roster_parse real_time)" 0) ns" "-"

echo "server: sign-in cost" >&2
bench_json warvel_server_bench
row "sign-in, known login" "$(fmt "$(figure warvel_server_bench BM_SignIn known_ms)" 0) ms" "one derivation"
row "sign-in known / unknown login" "$(fmt "$(figure warvel_server_bench BM_SignIn known/unknown)" 3)" "0.95 to 1.05"
row "sign-in known, wrong password / unknown" "$(fmt "$(figure warvel_server_bench BM_SignIn known_wrong/unknown)" 3)" "0.95 to 1.05"

echo "updates: manifest and installer" >&2
bench_json updates_bench
row "manifest check over loopback TLS" "$(fmt "$(figure updates_bench BM_ManifestCheck real_time)" 1) ms" "-"
row "128 MiB installer fetched and verified" "$(fmt "$(figure updates_bench BM_FetchInstaller/128 real_time)" 0) ms" "-"
row "peak memory growth, 128 MiB installer" "$(fmt "$(figure updates_bench BM_FetchInstaller/128 peak_rss_growth_mib)" 1) MiB" "flat (under 8 MiB)"

echo "link: idle network thread (60 s)" >&2
bash bench/link/idle_cpu.sh "$BUILD" 60 >"$work/idle_cpu.txt" 2>&1
row "network thread CPU, idle session" "$(sed -n 's/^network thread: .* = \([0-9.]*\) %.*/\1/p' "$work/idle_cpu.txt") %" "under 0.5 % of a core"

echo "client: footprint in a party of five (60 s)" >&2
source scripts/apt-missing.sh
install_missing xvfb xdotool x11-utils imagemagick >&2
LC_ALL= bash bench/app/footprint.sh "$BUILD" 60 >"$work/footprint.txt"
value() { awk -v k="$1" -v f="$2" '$1 == k {print $f}' "$work/footprint.txt"; }
row "client resident memory" "$(value client 3) MB" "-"
row "bare Qt window resident memory" "$(value bare 3) MB" "-"
row "client / bare window resident memory" "$(value ratio 2)" "at most 1.60"
row "client proportional set size" "$(value client 6) MB" "-"
row "client CPU, party of five" "$(value client 9) %" "under 1 % of a core"

echo "server: load (${LOAD_SIZES} clients)" >&2
"$BIN/warvel_load_gen" --sizes "$LOAD_SIZES" >"$work/load.txt" 2>&1 || true
while read -r clients _ _ _ p99 _; do
  row "pong p99 at $clients clients" "$p99 ms" "under 50 ms"
done < <(awk '$1 ~ /^[0-9]+$/ && NF >= 10' "$work/load.txt")

echo "server: restart with ${RESTART_CLIENTS} clients" >&2
"$BIN/warvel_load_gen" --restart "$RESTART_CLIENTS" >"$work/restart.txt" 2>&1 || true
row "restart: all back in their party (p50/p99/max)" \
  "$(sed -n 's/^seconds from .*: p50 \([0-9.]*\)  p99 \([0-9.]*\)  max \([0-9.]*\)$/\1\/\2\/\3/p' "$work/restart.txt") s" \
  "$([ "$RESTART_CLIENTS" -ge 5000 ] && echo "max under 30 s" || echo "max under 10 s")"
row "restart: key derivations after the restart" "$(sed -n 's/.*key derivations: \([0-9]*\)$/\1/p' "$work/restart.txt")" "none"
row "first sign-ins by password per second" "$(sed -n 's/^first sign-ins.*, \([0-9.]*\) per second$/\1/p' "$work/restart.txt")" "-"

echo "server: restart with ${RESTART_CLIENTS} clients, books on PostgreSQL" >&2
"$BIN/warvel_load_gen" --restart "$RESTART_CLIENTS" --postgresql >"$work/restart-pg.txt" 2>&1 || true
max_of() { sed -n 's/^seconds from .*  max \([0-9.]*\)$/\1/p' "$1"; }
row "restart on PostgreSQL: max back / SQLite's" \
  "$(awk -v p="$(max_of "$work/restart-pg.txt")" -v s="$(max_of "$work/restart.txt")" 'BEGIN { if (s > 0) printf "%.2f", p / s }')" \
  "at most 1.5"

echo "server: the books on SQLite and PostgreSQL" >&2
"$BIN/warvel_books_bench" >"$work/books.txt" 2>&1 || true
books() { awk -v f="$1" -v c="$2" 'index($0, f) == 1 { print $(NF - 2 + c) }' "$work/books.txt"; }
row "token sign-in p99, SQLite / PostgreSQL" "$(books "token sign-in p99" 1) / $(books "token sign-in p99" 2) ms" "at most 2 ms"
row "token sign-ins per second, SQLite / PostgreSQL" "$(books "token sign-ins per" 1) / $(books "token sign-ins per" 2)" "-"
row "password sign-ins per second, SQLite / PostgreSQL" "$(books "password sign-ins per" 1) / $(books "password sign-ins per" 2)" "-"
row "party creates per second, SQLite / PostgreSQL" "$(books "party creates per" 1) / $(books "party creates per" 2)" "-"

echo "server: under abuse (about a minute)" >&2
bash bench/server/abuse.sh "$BUILD" >"$work/abuse.txt" 2>&1 || true
while IFS= read -r line; do
  case "$line" in
    "== "*) attack=${line#== } ;;
    "per idle connection:"*) row "abuse: per idle connection" "$(sed 's/^per idle connection: \([0-9.]*\) KB.*/\1/' <<<"$line") KB" "at most 40 KB" ;;
    "memory back within"*) row "abuse, $attack: memory back" "${line##*: }" "within 10 % of start" ;;
    "party sign-ins: "[0-9]*) row "abuse, $attack: slowest party sign-in" "$(sed 's/.*slowest \([0-9.]*\) s.*/\1/' <<<"$line") s" "within 3 s" ;;
    "party pong p99:"*) row "abuse, $attack: party pong p99" "$(sed 's/^party pong p99: \([0-9.]*\) ms.*/\1/' <<<"$line") ms" "under 50 ms" ;;
  esac
done <"$work/abuse.txt"

echo "client: alert sound timing" >&2
if bash bench/app/alert_timing.sh "$BUILD" >"$work/alert.txt" 2>&1; then
  for sink in idle busy; do
    row "alert tones end after ($sink sink)" "$(awk -v s=$sink '$1 == s {print $3}' "$work/alert.txt") s" "about 1.2 s"
    row "gap from tones to speech ($sink sink)" "$(awk -v s=$sink '$1 == s {print $5}' "$work/alert.txt") s" "under 0.3 s"
  done
else
  row "alert sound timing" "not measured" "$(tail -1 "$work/alert.txt")"
fi

printf '%-46s %16s   %s\n' figure value goal
printf '%s\n' "${rows[@]}"
