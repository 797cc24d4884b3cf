#!/usr/bin/env bash
# The party service of three nodes against one, on the same load: parties of
# five, heartbeats every 200 ms, roster requests twice a second, each party's
# members on different nodes on purpose (member m of party p connects straight
# to node (p + m) % 3's port), each player lagging for three heartbeats every
# 20 s so that its mates get news. Four runs, each its own PostgreSQL, Redis
# and nodes: one node without the bus (PostgreSQL books, as before), one node
# on the bus, three nodes on the bus and then kill -9 of one of them, its
# players back through HAProxy (leastconn) by resume token; and three nodes
# with every player through HAProxy (its leastconn placement) and no news, to
# see HAProxy's cost and the service's without news, whose dead node's players
# wait 5 s before they come back, past its lease, so that a survivor takes
# their seats over first (and must keep them quiet). Prints one table.
# A few minutes in all; runs in a private network namespace of its own.
#   bench/cluster/cluster.sh [BUILD_DIR] [PLAYERS] [HOLD_SECONDS] [THREADS_PER_NODE] [TURNS]
#   (default build/, 1000 players, 20 s, 2 threads: a node of this machine's size, 1 turn)
# On a shared machine one turn is noisy: with TURNS the four runs go round that
# many times and each figure is the median of its turns.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
PLAYERS="${2:-1000}"
HOLD="${3:-20}"
THREADS="${4:-2}"
TURNS="${5:-1}"
if [[ "${WVL_IN_NETNS:-}" != 1 ]]; then
    nice -n 5 cmake --build "$BUILD" -j 2 --target warvel_cluster_load warvel-server >/dev/null
    exec env WVL_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

run() {
    local name=$1.$turn
    shift
    echo "turn $turn, run: ${name%.*} ($*)" >&2
    if ! timeout 600 "$BUILD/bin/warvel_cluster_load" --players "$PLAYERS" --hold "$HOLD" --threads "$THREADS" "$@" \
        >"$work/$name.out" 2>"$work/$name.err"; then
        echo "run $name failed or missed a goal; its output:" >&2
        cat "$work/$name.out" >&2
        grep -v '^creating' "$work/$name.err" | tail -20 >&2
    fi
}
for ((turn = 1; turn <= TURNS; turn++)); do
    run alone --bus 0
    run one --nodes 1
    run three --nodes 3 --failover 1
    run front --nodes 3 --via front --news-every 0 --failover 1 --return-after 5
done

# The median of a figure over a run's turns, or "-".
v() {
    cat "$work/$1".*.out | awk -F': ' -v k="$2" '$1 == k && $2 != "-" {print $2}' | sort -g |
        awk '{x[NR] = $1} END {if (NR == 0) print "-"; else if (NR % 2) print x[(NR + 1) / 2];
             else printf "%g\n", (x[NR / 2] + x[NR / 2 + 1]) / 2}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a + 0 > 0 && b != "-") printf "%.2f x", b / a; else print "-"}'; }
line() { printf '%-42s %11s %11s %11s %11s   %s\n' "$@"; }
# A figure in every run: label, key, goal.
r() { line "$1" "$(v alone "$2")" "$(v one "$2")" "$(v three "$2")" "$(v front "$2")" "${3:-}"; }
# A figure of the kill -9 in the runs that had one.
k() { line "$1" "" "" "$(v three "$2")" "$(v front "$2")" "${3:-}"; }
echo
line "figure" "one,no bus" "one, bus" "three" "three,front" "goal"
r "players signed in" signed_in
per_node() { sed -n 's/^players per node: \([0-9 ]*[0-9]\).*/\1/p' "$work/$1.1.out" | tr ' ' /; }
line "players per node" "" "" "$(per_node three)" "$(per_node front)" ""
r "pong p50 ms" pong_p50_ms
r "pong p99 ms" pong_p99_ms
r "news p50 ms, same node" news_same_p50_ms
r "news p99 ms, same node" news_same_p99_ms
r "news p50 ms, across nodes" news_cross_p50_ms
r "news p99 ms, across nodes" news_cross_p99_ms
r "news made" news_made
r "news heard (4 mates each)" news_seen "4 x made"
r "news heard twice" news_twice 0
r "node CPU, % of a core (all nodes)" nodes_cpu_pct
r "node CPU per 1,000 players, %" nodes_cpu_per_1k_pct
line "  against one node without the bus" "" "$(ratio "$(v alone nodes_cpu_per_1k_pct)" "$(v one nodes_cpu_per_1k_pct)")" \
    "$(ratio "$(v alone nodes_cpu_per_1k_pct)" "$(v three nodes_cpu_per_1k_pct)")" "" "at most 1.3 x"
line "  against one node on the bus" "" "" "$(ratio "$(v one nodes_cpu_per_1k_pct)" "$(v three nodes_cpu_per_1k_pct)")" "" \
    "at most 1.3 x"
r "busiest node thread, % of a core" node_busiest_thread_pct
r "  per 1,000 players on its node" node_busiest_thread_per_1k_on_node_pct
r "book thread per 1,000 on its node, %" node_book_thread_per_1k_on_node_pct "one core per node"
r "Redis CPU per 1,000 players, %" redis_cpu_per_1k_pct
r "  commands/s per 1,000 players" redis_commands_per_s_per_1k
r "  KiB/s out per 1,000 players" redis_kib_out_per_s_per_1k
r "PostgreSQL CPU per 1,000 players, %" postgres_cpu_per_1k_pct
r "  transactions/s per 1,000 players" postgres_transactions_per_s_per_1k
r "  seat rows written/s per 1,000" "postgres_rows_written_per_s_per_1k party_seats"
r "HAProxy CPU per 1,000 players, %" haproxy_cpu_per_1k_pct
r "node memory, MiB (all nodes)" nodes_mib
r "generator CPU, % of a core" generator_cpu_pct
r "links lost while holding" lost_links 0
k "kill -9: players on the dead node" failover_players_on_dead_node
k "  back in own party, five online" failover_back all
k "  held back before returning, s" failover_return_after_s
k "  seconds until all back" failover_all_back_s "at most 5 s (+ held back)"
k "  p50 / p99 seconds" failover_p50_s
k "  lost parties" failover_lost_parties 0
k "  double seats" failover_double_seats 0
k "  not five online 10 s after the kill" failover_not_full_at_end 0
k "  survivors' links lost" failover_survivor_links_lost 0
k "  mates heard disconnected" failover_heard_disconnected "0 in the quiet time"
k "  mates heard reconnected" failover_heard_reconnected "0 in the quiet time"
k "  CPU s until all back: nodes" failover_nodes_cpu_s
k "    PostgreSQL" failover_postgres_cpu_s
k "    Redis" failover_redis_cpu_s
k "    HAProxy" failover_haproxy_cpu_s
k "  seconds until a survivor took seats over" failover_takeover_s "lease 3 s; -1: none left"
echo
echo "$PLAYERS players, $HOLD s held, $THREADS threads per node, median of $TURNS turn(s). PostgreSQL and Redis run"
echo "on this machine too; CPU from /proc/PID/stat (PostgreSQL: the postmaster and its backends) as a % of one core;"
echo "$(nproc) cores shared with the generator and whatever else runs here. -1: the log line or the event did not come."
