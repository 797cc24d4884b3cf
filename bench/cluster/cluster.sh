#!/usr/bin/env bash
# The party service of three nodes against one, on the same load: parties of
# five, heartbeats every 200 ms, roster requests twice a second, each party's
# members on different nodes on purpose (member m of party p connects straight
# to node (p + m) % 3's port). Three runs, each its own PostgreSQL, Redis and
# nodes: one node without the bus (PostgreSQL books, as before), one node on
# the bus, three nodes on the bus and then kill -9 of one of them, its players
# back through HAProxy (leastconn) by resume token. Prints one table.
# A few minutes in all; runs in a private network namespace of its own.
#   bench/cluster/cluster.sh [BUILD_DIR] [PLAYERS] [HOLD_SECONDS] [THREADS_PER_NODE]
#   (default build/, 1000 players, 20 s, 2 threads: a node of this machine's size)
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD="${1:-build}"
PLAYERS="${2:-1000}"
HOLD="${3:-20}"
THREADS="${4:-2}"
if [[ "${WVL_IN_NETNS:-}" != 1 ]]; then
    nice -n 5 cmake --build "$BUILD" -j 2 --target warvel_cluster_load warvel-server >/dev/null
    exec env WVL_IN_NETNS=1 unshare -n bash "$0" "$@"
fi
ip link set lo up
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export LC_ALL=C

run() {
    local name=$1
    shift
    echo "run: $name ($*)" >&2
    if ! timeout 600 "$BUILD/bin/warvel_cluster_load" --players "$PLAYERS" --hold "$HOLD" --threads "$THREADS" "$@" \
        >"$work/$name.out" 2>"$work/$name.err"; then
        echo "run $name failed or missed a goal; its output:" >&2
        cat "$work/$name.out" >&2
        grep -v '^creating' "$work/$name.err" | tail -20 >&2
    fi
}
run alone --bus 0
run one --nodes 1
run three --nodes 3 --failover 1

# The value of a figure in a run, or "-".
v() { awk -F': ' -v k="$2" '$1 == k {print $2; found = 1} END {if (!found) print "-"}' "$work/$1.out"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (a + 0 > 0 && b != "-") printf "%.2f x", b / a; else print "-"}'; }
row() { printf '%-44s %12s %12s %12s   %s\n' "$@"; }
echo
row "figure" "one, no bus" "one, bus" "three, bus" "goal"
row "players signed in" "$(v alone signed_in)" "$(v one signed_in)" "$(v three signed_in)" ""
row "pong p50 ms" "$(v alone pong_p50_ms)" "$(v one pong_p50_ms)" "$(v three pong_p50_ms)" ""
row "pong p99 ms" "$(v alone pong_p99_ms)" "$(v one pong_p99_ms)" "$(v three pong_p99_ms)" ""
row "news p50 ms, same node" "$(v alone news_same_p50_ms)" "$(v one news_same_p50_ms)" "$(v three news_same_p50_ms)" ""
row "news p99 ms, same node" "$(v alone news_same_p99_ms)" "$(v one news_same_p99_ms)" "$(v three news_same_p99_ms)" ""
row "news p50 ms, across nodes" "-" "-" "$(v three news_cross_p50_ms)" ""
row "news p99 ms, across nodes" "-" "-" "$(v three news_cross_p99_ms)" ""
row "news made / heard / heard twice" "$(v alone news_made)/$(v alone news_seen)/$(v alone news_twice)" \
    "$(v one news_made)/$(v one news_seen)/$(v one news_twice)" \
    "$(v three news_made)/$(v three news_seen)/$(v three news_twice)" "heard 4x made, none twice"
row "node CPU, % of a core (all nodes)" "$(v alone nodes_cpu_pct)" "$(v one nodes_cpu_pct)" "$(v three nodes_cpu_pct)" ""
row "node CPU per 1,000 players, %" "$(v alone nodes_cpu_per_1k_pct)" "$(v one nodes_cpu_per_1k_pct)" \
    "$(v three nodes_cpu_per_1k_pct)" ""
row "  three nodes against one" "" "$(ratio "$(v alone nodes_cpu_per_1k_pct)" "$(v one nodes_cpu_per_1k_pct)")" \
    "$(ratio "$(v alone nodes_cpu_per_1k_pct)" "$(v three nodes_cpu_per_1k_pct)")" "at most 1.3 x (of no bus)"
row "  three nodes against one on the bus" "" "" \
    "$(ratio "$(v one nodes_cpu_per_1k_pct)" "$(v three nodes_cpu_per_1k_pct)")" "at most 1.3 x"
row "Redis CPU per 1,000 players, %" "$(v alone redis_cpu_per_1k_pct)" "$(v one redis_cpu_per_1k_pct)" \
    "$(v three redis_cpu_per_1k_pct)" ""
row "PostgreSQL CPU per 1,000 players, %" "$(v alone postgres_cpu_per_1k_pct)" "$(v one postgres_cpu_per_1k_pct)" \
    "$(v three postgres_cpu_per_1k_pct)" ""
row "node memory, MiB (all nodes)" "$(v alone nodes_mib)" "$(v one nodes_mib)" "$(v three nodes_mib)" ""
row "generator CPU, % of a core" "$(v alone generator_cpu_pct)" "$(v one generator_cpu_pct)" \
    "$(v three generator_cpu_pct)" ""
row "links lost while holding" "$(v alone lost_links)" "$(v one lost_links)" "$(v three lost_links)" "0"
row "kill -9: players on the dead node" "" "" "$(v three failover_players_on_dead_node)" ""
row "  back in own party, five online" "" "" "$(v three failover_back)" "all"
row "  seconds until all back (p50 / p99)" "" "" \
    "$(v three failover_all_back_s) ($(v three failover_p50_s)/$(v three failover_p99_s))" "at most 5 s"
row "  lost parties" "" "" "$(v three failover_lost_parties)" "0"
row "  double seats" "" "" "$(v three failover_double_seats)" "0"
row "  players not five online 10 s after" "" "" "$(v three failover_not_full_at_end)" "0"
row "  survivors' links lost" "" "" "$(v three failover_survivor_links_lost)" "0"
row "  mates heard disconnected / reconnected" "" "" \
    "$(v three failover_heard_disconnected)/$(v three failover_heard_reconnected)" "0/0 within the quiet time"
row "  seconds until a survivor took over" "" "" "$(v three failover_takeover_s)" "at most 3 s + 1 s"
echo
echo "$PLAYERS players, $HOLD s held, $THREADS threads per node; CPU from /proc/PID/stat (PostgreSQL: postmaster and"
echo "its backends), as a % of one core; loopback on $(nproc) cores shared with the generator."
