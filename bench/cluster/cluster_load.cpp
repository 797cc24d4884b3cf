// One party service of N warvel-server nodes on PostgreSQL and Redis, with
// HAProxy in front, under the load of real clients in parties of five whose
// members sit on different nodes on purpose; then, when asked, kill -9 of
// one node and its players' way back. Prints one "figure: value" line each
// (bench/cluster/cluster.sh puts two runs side by side).
//
//   warvel_cluster_load [--nodes 3] [--players 1000] [--hold 20] [--step 100]
//                       [--threads 2] [--news-every 20] [--failover 1]
//                       [--failover-via front|ports] [--return-after S] [--via front]
//                       [--haproxy-threads N] [--bus 0] [--server PATH]
//
// Players connect straight to their node's port (member m of party p to node
// (p + m) % N); after the kill the dead node's players come back through
// HAProxy (`front`, its leastconn choice) or to the next live node's port.
// --news-every S: each player reports a bad average for three heartbeats once
// every S seconds, which its mates hear as `player_lagging`. --bus 0 runs one
// node without the bus (PostgreSQL only), as before the service had several.
// --via front: every player connects through HAProxy, which places it.
// --return-after S: the dead node's players wait S seconds more before they
// come back, past its lease, so that a survivor takes their seats over first.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <tuple>

#include "bench/cluster/activity.h"
#include "bench/cluster/players.h"
#include "bench/cluster/process_cpu.h"
#include "bench/cluster/service.h"
#include "core/platform/system.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono;
namespace bench = wvl::bench;
using bench::Clock;

struct Options {
    int nodes = 3;
    int players = 1000;
    int hold = 20;
    int step = 100;
    int threads = 2;
    int news_every = 20;
    int return_after = 0;
    int haproxy_threads = 0;
    bool failover = true;
    bool via_front = true;
    bool load_via_front = false;
    bool bus = true;
    std::string server = (wvl::platform::executable_path().parent_path() / "warvel-server").string();
};

Options read_options(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--nodes") o.nodes = std::max(1, std::atoi(v.c_str()));
        else if (a == "--players") o.players = (std::max(5, std::atoi(v.c_str())) + 4) / 5 * 5;
        else if (a == "--hold") o.hold = std::max(1, std::atoi(v.c_str()));
        else if (a == "--step") o.step = std::max(1, std::atoi(v.c_str()));
        else if (a == "--threads") o.threads = std::atoi(v.c_str());
        else if (a == "--news-every") o.news_every = std::max(0, std::atoi(v.c_str()));
        else if (a == "--failover") o.failover = v != "0";
        else if (a == "--haproxy-threads") o.haproxy_threads = std::max(0, std::atoi(v.c_str()));
        else if (a == "--return-after") o.return_after = std::max(0, std::atoi(v.c_str()));
        else if (a == "--failover-via") o.via_front = v != "ports";
        else if (a == "--via") o.load_via_front = v == "front";
        else if (a == "--bus") o.bus = v != "0";
        else if (a == "--server") o.server = v;
        else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            std::exit(2);
        }
    }
    if (!o.bus) o.nodes = 1;
    if (o.nodes < 2) o.failover = false;
    return o;
}

void raise_file_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

void figure(const char* name, double value, int decimals = 1) { std::printf("%s: %.*f\n", name, decimals, value); }

// A percentile of samples, or "-" when there are none.
void latency(const char* name, const std::vector<double>& samples, double q) {
    if (samples.empty()) std::printf("%s: -\n", name);
    else figure(name, bench::percentile(samples, q));
}

// CPU seconds of each part of the service and the engines' counters, read together.
struct Sample {
    double nodes = 0, redis = 0, postgres = 0, haproxy = 0, own = 0;
    bench::PostgresActivity books;
    bench::RedisActivity bus;
    std::vector<std::map<pid_t, double>> threads;  // per node
    Clock::time_point at;
};

Sample sample(const bench::Service& service) {
    Sample out;
    out.nodes = service.nodes_cpu();
    out.redis = service.redis_cpu();
    out.postgres = service.postgres_cpu();
    out.haproxy = service.haproxy_cpu();
    out.own = bench::own_cpu_seconds();
    out.books = bench::postgres_activity(service.database());
    out.bus = bench::redis_activity(bench::Service::REDIS_PORT);
    for (const auto& node : service.nodes()) out.threads.push_back(bench::thread_cpu(node.pid));
    out.at = Clock::now();
    return out;
}

// The node a player came to through HAProxy, from the nodes' logs
// ("accepted from 127.2.A.B through a proxy"): player_address's inverse.
void place_from_logs(const bench::Service& service, bench::Run& run) {
    for (std::size_t n = 0; n < service.nodes().size(); ++n) {
        std::istringstream log(bench::file_text(service.nodes()[n].log));
        for (std::string line; std::getline(log, line);) {
            const auto at = line.find("accepted from 127.2.");
            if (at == std::string::npos || line.find("through a proxy", at) == std::string::npos) continue;
            int a = 0, b = 0;
            if (std::sscanf(line.c_str() + at, "accepted from 127.2.%d.%d", &a, &b) != 2) continue;
            const std::size_t index = static_cast<std::size_t>(a * 250 + b - 1);
            if (index >= run.node_of.size()) continue;
            run.node_of[index] = static_cast<int>(n);
        }
    }
}

// The book of parties and sessions runs on a node's main thread (the one
// whose id is the process id): its CPU over the window, as a % of a core,
// per 1,000 players on the node, the highest of the nodes.
double book_thread_per_1k(const bench::Service& service, const Sample& before, const Sample& after, double wall,
                          const std::vector<int>& on_node) {
    double most = 0;
    for (std::size_t n = 0; n < service.nodes().size() && n < after.threads.size(); ++n) {
        const pid_t pid = service.nodes()[n].pid;
        const auto now = after.threads[n].find(pid), was = before.threads[n].find(pid);
        if (now == after.threads[n].end() || was == before.threads[n].end() || on_node[n] == 0) continue;
        most = std::max(most, 100.0 * (now->second - was->second) / wall * 1000.0 / on_node[n]);
    }
    return most;
}

// The busiest thread of any node over the window (a node's book of parties
// runs on one thread: its ceiling), as a % of a core and the node it is on.
std::pair<double, std::size_t> busiest_thread(const Sample& before, const Sample& after, double wall) {
    double most = 0;
    std::size_t node = 0;
    for (std::size_t n = 0; n < after.threads.size() && n < before.threads.size(); ++n)
        for (const auto& [tid, used] : after.threads[n]) {
            const auto was = before.threads[n].find(tid);
            const double pct = 100.0 * (used - (was == before.threads[n].end() ? 0 : was->second)) / wall;
            if (pct > most) std::tie(most, node) = std::pair(pct, n);
        }
    return {most, node};
}

// The players of the dead node back in their own party with all five online,
// lost parties and double seats; returns whether every one came back.
bool fail_over(asio::io_context& io, bench::Run& run, bench::Cast& cast, bench::Service& service) {
    const int dead = static_cast<int>(service.nodes().size()) - 1;
    int on_dead = 0;
    for (int node : run.node_of) on_dead += node == dead;
    const double killed_wall = duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
    run.killed_at = Clock::now();
    run.dead_node = dead;
    run.killed = true;
    service.kill_node(static_cast<std::size_t>(dead));
    const Sample before = sample(service);
    const auto deadline = Clock::now() + seconds(60);
    while (run.back < on_dead && Clock::now() < deadline) io.run_for(milliseconds(20));
    const double all_back = duration<double>(Clock::now() - run.killed_at).count();
    const Sample after = sample(service);
    // A while longer, past the dead node's lease and a survivor's take-over:
    // news, double seats and seats gone offline that come late still count.
    const auto settled = std::max(Clock::now() + seconds(3), run.killed_at + seconds(10));
    while (Clock::now() < settled) io.run_for(milliseconds(50));
    int not_full = 0;
    for (const auto& p : cast.players) not_full += !p.last_full;
    std::vector<double> times;
    int lost = 0, doubled = 0;
    for (const auto& p : cast.players)
        if (run.node_of[static_cast<std::size_t>(p.index)] == dead) {
            if (p.back) times.push_back(duration<double>(p.back_at - run.killed_at).count());
            else p.party->lost = true;
        }
    for (const auto& party : cast.parties) {
        lost += party->lost;
        doubled += party->double_seat;
    }
    figure("failover_players_on_dead_node", on_dead, 0);
    figure("failover_back", static_cast<double>(times.size()), 0);
    figure("failover_p50_s", bench::percentile(times, 0.5), 2);
    figure("failover_p99_s", bench::percentile(times, 0.99), 2);
    figure("failover_all_back_s", run.back >= on_dead ? all_back : -1, 2);
    figure("failover_return_after_s", run.return_after_ms / 1000.0, 0);
    figure("failover_lost_parties", lost, 0);
    figure("failover_double_seats", doubled, 0);
    figure("failover_not_full_at_end", not_full, 0);
    figure("failover_survivor_links_lost", run.survivor_links_lost, 0);
    figure("failover_heard_disconnected", run.heard_disconnected, 0);
    figure("failover_heard_reconnected", run.heard_reconnected, 0);
    figure("failover_heard_left", run.heard_left, 0);
    figure("failover_replaced", run.replaced, 0);
    figure("failover_nodes_cpu_s", after.nodes - before.nodes, 1);
    figure("failover_postgres_cpu_s", after.postgres - before.postgres, 1);
    figure("failover_redis_cpu_s", after.redis - before.redis, 1);
    figure("failover_haproxy_cpu_s", after.haproxy - before.haproxy, 1);
    double takeover = -1;
    for (const auto& node : service.nodes()) {
        if (node.pid == 0) continue;
        const double at = bench::log_stamp_ms(bench::file_text(node.log), "cluster: took over");
        if (at >= 0) takeover = (at - killed_wall) / 1000.0;
        std::istringstream log(bench::file_text(node.log));
        for (std::string line; std::getline(log, line);)
            if (line.find("cluster:") != std::string::npos)
                std::fprintf(stderr, "%s: %s\n", node.name.c_str(), line.c_str());
    }
    figure("failover_takeover_s", takeover, 2);
    return run.back >= on_dead && lost == 0 && doubled == 0 && not_full == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = read_options(argc, argv);
    raise_file_limit();
    wvl::test::TempDir dir("warvel-cluster-load");
    bench::ServiceOptions service_options;
    service_options.server_exe = options.server;
    service_options.haproxy_config = wvl::test::source_dir() / "deploy" / "haproxy-warvel.cfg";
    service_options.dir = dir.path();
    service_options.nodes = options.nodes;
    service_options.bus = options.bus;
    service_options.threads = options.threads;
    service_options.haproxy_threads = options.haproxy_threads;
    service_options.haproxy = (options.failover && options.via_front) || options.load_via_front;
    try {
        bench::Service service(service_options);
        bench::Cast cast(service.database(), options.players);
        service.start_rest();

        asio::io_context io(1);
        bench::Run run(cast, options.nodes);
        for (const auto& node : service.nodes()) run.node_ports.push_back(node.port);
        run.front_port = service_options.haproxy ? bench::Service::FRONT_PORT : 0;
        run.failover_via_front = options.via_front;
        run.load_via_front = options.load_via_front;
        run.news_every_beats = options.news_every * 5;
        run.return_after_ms = options.return_after * 1000;

        const auto ramp_start = Clock::now();
        int launched = 0;
        while (launched < options.players) {
            const int batch = std::min(options.step, options.players - launched);
            for (int i = 0; i < batch; ++i, ++launched)
                asio::co_spawn(io, bench::play(run, cast.players[static_cast<std::size_t>(launched)], run),
                               [](const std::exception_ptr&) {});
            const auto deadline = Clock::now() + seconds(120);
            while (run.signed_in < launched && Clock::now() < deadline) io.run_for(milliseconds(50));
        }
        const double ramp = duration<double>(Clock::now() - ramp_start).count();
        auto deadline = Clock::now() + seconds(120);
        while (run.full < options.players && Clock::now() < deadline) io.run_for(milliseconds(50));
        std::printf("nodes: %d%s, %s threads each; players %d in %zu parties, %zu accounts\n", options.nodes,
                    options.bus ? " on the bus" : " without the bus",
                    options.threads > 0 ? std::to_string(options.threads).c_str() : "default", options.players,
                    cast.parties.size(), cast.accounts.size());
        figure("signed_in", run.signed_in, 0);
        figure("full_rosters", run.full, 0);
        figure("ramp_s", ramp, 1);
        // Settle past PostgreSQL's statistics delay: an idle backend reports its
        // counts up to 10 s late, and the ramp's writes must not land in the window.
        io.run_for(seconds(11));
        if (options.load_via_front) place_from_logs(service, run);
        std::vector<int> on_node(service.nodes().size());
        for (int node : run.node_of) ++on_node[static_cast<std::size_t>(node)];
        std::printf("players per node:");
        for (int count : on_node) std::printf(" %d", count);
        std::printf("%s\n", options.load_via_front ? " (through HAProxy, leastconn)" : " (straight to the node)");

        run.pongs_ms.clear();
        run.measuring = true;
        const int lost_before = run.lost_links + run.refused;
        const Sample before = sample(service);
        io.run_for(seconds(options.hold));
        const Sample after = sample(service);
        run.measuring = false;
        const double wall = duration<double>(after.at - before.at).count();
        auto per_1k = [&](double cpu_seconds) { return 100.0 * cpu_seconds / wall * 1000.0 / options.players; };
        figure("pongs", static_cast<double>(run.pongs_ms.size()), 0);
        latency("pong_p50_ms", run.pongs_ms, 0.5);
        latency("pong_p99_ms", run.pongs_ms, 0.99);
        figure("news_made", run.news_made, 0);
        figure("news_seen", run.news_seen, 0);
        figure("news_twice", run.news_twice, 0);
        figure("news_cross_samples", static_cast<double>(run.news_cross_ms.size()), 0);
        latency("news_cross_p50_ms", run.news_cross_ms, 0.5);
        latency("news_cross_p99_ms", run.news_cross_ms, 0.99);
        figure("news_same_samples", static_cast<double>(run.news_same_ms.size()), 0);
        latency("news_same_p50_ms", run.news_same_ms, 0.5);
        latency("news_same_p99_ms", run.news_same_ms, 0.99);
        figure("nodes_cpu_pct", 100.0 * (after.nodes - before.nodes) / wall);
        figure("nodes_cpu_per_1k_pct", per_1k(after.nodes - before.nodes), 2);
        figure("redis_cpu_per_1k_pct", per_1k(after.redis - before.redis), 2);
        figure("postgres_cpu_per_1k_pct", per_1k(after.postgres - before.postgres), 2);
        figure("haproxy_cpu_per_1k_pct", per_1k(after.haproxy - before.haproxy), 2);
        const double per_s_1k = 1000.0 / wall / options.players;
        figure("postgres_transactions_per_s_per_1k", (after.books.transactions - before.books.transactions) * per_s_1k);
        for (const auto& [table, writes] : after.books.writes) {
            const auto was = before.books.writes.find(table);
            const double rate = (writes - (was == before.books.writes.end() ? 0 : was->second)) * per_s_1k;
            if (rate > 0) figure(("postgres_rows_written_per_s_per_1k " + table).c_str(), rate);
        }
        figure("redis_commands_per_s_per_1k", (after.bus.commands - before.bus.commands) * per_s_1k);
        figure("redis_kib_in_per_s_per_1k", (after.bus.bytes_in - before.bus.bytes_in) * per_s_1k / 1024.0);
        figure("redis_kib_out_per_s_per_1k", (after.bus.bytes_out - before.bus.bytes_out) * per_s_1k / 1024.0);
        const auto [busiest, busiest_node] = busiest_thread(before, after, wall);
        figure("node_busiest_thread_pct", busiest);
        figure("node_busiest_thread_per_1k_on_node_pct", busiest * 1000.0 / std::max(1, on_node[busiest_node]), 2);
        figure("node_book_thread_per_1k_on_node_pct", book_thread_per_1k(service, before, after, wall, on_node), 2);
        figure("generator_cpu_pct", 100.0 * (after.own - before.own) / wall);
        figure("nodes_mib", service.nodes_mib(), 0);
        figure("lost_links", run.lost_links + run.refused - lost_before, 0);
        std::fflush(stdout);

        bool ok = true;
        if (options.failover) ok = fail_over(io, run, cast, service);
        std::fflush(stdout);
        run.quit = true;
        return ok ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
