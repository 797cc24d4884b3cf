// Load generator for warvel-server: starts the real server (--local, TLS,
// a fresh account database), then ramps up simulated clients in steps, each
// with five heartbeats and two roster requests a second in parties of five,
// and at every target size reports the pong round-trip percentiles, the
// server's CPU and memory, and the generator's own CPU (both share the cores).
//
//   warvel_load_gen [--sizes 500,1000,2000] [--hold SECONDS] [--step CLIENTS]
//
// With --restart N it measures a crash instead: N clients in parties of five,
// `kill -9` of the server, the server started again on the same database, and
// the time from the new server's first `listening` line until each client is
// back in its own party with all five members online (p50, p99, max), with
// the key derivations the new server ran meanwhile. Clients behave as the real
// one: retry 0.5 s after a lost link, rejoin by code, show their resume token.

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/async_helpers.h"
#include "link/wire.h"
#include "server/account_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using namespace std::chrono;
using asio::ip::tcp;
using wvl::Json;
using wvl::use_tuple;

// Not 8765: the tests of the client's link own that port, and a long load run
// must not hold it.
constexpr unsigned short LOAD_PORT = 18765;

struct Party {
    std::string account;
    std::string code;  // set once the creator is in
};

struct Shared {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    bool measuring = false;
    std::vector<double> rtts_ms;
    int signed_in = 0;
    int signing_in = 0;
    int failed = 0;
    int lost = 0;
};

asio::awaitable<void> client(Shared& shared, Party& party, int index, bool creator) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    // Members connect once their party exists, as real players join by a code they were given.
    while (!creator && party.code.empty()) {
        wait.expires_after(milliseconds(50));
        co_await wait.async_wait(use_tuple);
    }
    // A few sign-ins at a time: each costs the server a key derivation, and
    // a queue longer than the server's sign-in limit only times out.
    while (shared.signing_in >= 4) {
        wait.expires_after(milliseconds(20));
        co_await wait.async_wait(use_tuple);
    }
    ++shared.signing_in;
    struct Done {
        int& count;
        explicit Done(int& c) : count(c) {}
        Done(const Done&) = delete;
        ~Done() { --count; }
    };
    std::optional<Done> signing;
    signing.emplace(shared.signing_in);
    asio::ssl::stream<tcp::socket> stream(executor, shared.tls);
    SSL_set1_host(stream.native_handle(), "127.0.0.1");
    auto [connect_error] = co_await stream.next_layer().async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), LOAD_PORT), use_tuple);
    if (connect_error) {
        ++shared.failed;
        co_return;
    }
    auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (handshake_error) {
        ++shared.failed;
        co_return;
    }
    Json request = creator ? Json{{"action", "create"},
                                  {"request_id",
                                   [&] {
                                       char id[33];
                                       std::snprintf(id, sizeof id, "%032x", index);
                                       return std::string(id);
                                   }()},
                                  {"world", "Aurera"},
                                  {"hunt", "Carga"}}
                           : Json{{"action", "join"}, {"code", party.code}};
    Json auth{{"type", "auth"},
              {"player_name", "P" + std::to_string(index)},
              {"protocol_version", 2},
              {"client_version", "6.5.1"},
              {"client_instance_id", "00112233445566778899aabbccddeeff"},
              {"party", request},
              {"email", party.account},
              {"password", "carga-123"}};
    std::string line = wvl::encode_message(auth);
    co_await asio::async_write(stream, asio::buffer(line), use_tuple);
    asio::streambuf buffer;
    auto [read_error, size] = co_await asio::async_read_until(stream, buffer, '\n', use_tuple);
    if (read_error) {
        ++shared.failed;
        co_return;
    }
    std::string first(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
    buffer.consume(size);
    Json ready = Json::parse(first);
    if (ready.value("type", "") != "ready") {
        std::fprintf(stderr, "client %d refused: %s", index, first.c_str());
        ++shared.failed;
        co_return;
    }
    if (creator) party.code = ready["party"]["code"];
    ++shared.signed_in;
    signing.reset();

    // One writer task (heartbeats and rosters on one schedule), this task reads.
    std::map<std::int64_t, steady_clock::time_point> pending;
    bool alive = true;
    bool writer_done = false;
    auto writer = [&]() -> asio::awaitable<void> {
        asio::steady_timer tick(executor);
        std::int64_t seq = 0;
        // Spread the clients over the interval instead of beating in lockstep.
        tick.expires_after(milliseconds(index % 200));
        co_await tick.async_wait(use_tuple);
        for (int beat = 0; alive; ++beat) {
            std::string out = wvl::encode_message(
                Json{{"type", "heartbeat"},
                     {"seq", ++seq},
                     {"metrics", {{"rtt_ms", 1}, {"avg_rtt_ms", 1}, {"jitter_ms", 0}, {"loss_pct", 0.0}}}});
            if (beat % 5 == 1 || beat % 5 == 3) out += wvl::encode_message(Json{{"type", "roster_request"}});
            pending[seq] = steady_clock::now();
            auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
            if (error) break;
            tick.expires_after(milliseconds(200));
            co_await tick.async_wait(use_tuple);
        }
        alive = false;
        writer_done = true;
    };
    asio::co_spawn(executor, writer(), [](std::exception_ptr) {});
    while (alive) {
        auto [error, n] = co_await asio::async_read_until(stream, buffer, '\n', use_tuple);
        if (error) break;
        std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
        buffer.consume(n);
        if (text.compare(0, 16, "{\"type\": \"pong\",") != 0) continue;
        Json pong = Json::parse(text);
        auto it = pending.find(pong["seq"].get<std::int64_t>());
        if (it == pending.end()) continue;
        if (shared.measuring)
            shared.rtts_ms.push_back(duration<double, std::milli>(steady_clock::now() - it->second).count());
        pending.erase(pending.begin(), std::next(it));
    }
    alive = false;
    std::error_code ignored;
    stream.next_layer().close(ignored);
    // The writer uses this frame's stream: wait for it to end.
    while (!writer_done) {
        wait.expires_after(milliseconds(50));
        co_await wait.async_wait(use_tuple);
    }
    ++shared.lost;
}

// ---- restart run -------------------------------------------------------

struct Returning {
    std::string token;  // from the `ready` of the password sign-in
    std::string party_id;
    bool back = false;      // full roster seen since the restart
    double back_at_ms = 0;  // wall clock, ms since the epoch
};

struct RestartShared {
    asio::ssl::context tls{asio::ssl::context::tls_client};
    bool restarted = false;  // the server was killed: rosters from now on count as returns
    bool quit = false;
    int signing_in = 0;
    int signed_in = 0;  // first sign-ins
    int full = 0;       // clients whose roster showed all five online before the kill
    int back = 0;
    int refused = 0;
};

double wall_ms() { return duration<double, std::milli>(system_clock::now().time_since_epoch()).count(); }

std::string instance_of(int index) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", 0x51000000 + index);
    return id;
}

// One client for the whole run: signs in, beats and asks for rosters, and
// after a lost link waits 0.5 s and signs in again, as the real client does.
asio::awaitable<void> returning_client(RestartShared& shared, Party& party, Returning& me, int index, bool creator) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    auto pause = [&](milliseconds ms) -> asio::awaitable<void> {
        wait.expires_after(ms);
        co_await wait.async_wait(use_tuple);
    };
    while (!creator && party.code.empty()) co_await pause(milliseconds(50));
    bool first = true;
    while (!shared.quit) {
        // Only the first sign-ins are throttled: each costs a key derivation.
        while (first && shared.signing_in >= 4) co_await pause(milliseconds(20));
        if (first) ++shared.signing_in;
        bool counted = first;
        auto release = [&] {
            if (counted) --shared.signing_in;
            counted = false;
        };
        asio::ssl::stream<tcp::socket> stream(executor, shared.tls);
        SSL_set1_host(stream.native_handle(), "127.0.0.1");
        auto [connect_error] = co_await stream.next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), LOAD_PORT), use_tuple);
        if (!connect_error)
            std::tie(connect_error) = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
        if (connect_error) {
            release();
            co_await pause(milliseconds(500));
            continue;
        }
        Json request =
            party.code.empty()
                ? Json{{"action", "create"}, {"request_id", instance_of(index)}, {"world", "Aurera"}, {"hunt", "Carga"}}
                : Json{{"action", "join"}, {"code", party.code}};
        Json auth{{"type", "auth"},
                  {"player_name", "P" + std::to_string(index)},
                  {"protocol_version", 2},
                  {"client_version", "6.5.1"},
                  {"client_instance_id", instance_of(index)},
                  {"party", request},
                  {"email", party.account},
                  {"password", "carga-123"}};
        if (!me.token.empty()) auth["resume_token"] = me.token;
        std::string line = wvl::encode_message(auth);
        co_await asio::async_write(stream, asio::buffer(line), use_tuple);
        asio::streambuf buffer;
        auto [read_error, size] = co_await asio::async_read_until(stream, buffer, '\n', use_tuple);
        release();
        if (read_error) {
            co_await pause(milliseconds(500));
            continue;
        }
        std::string text(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
        buffer.consume(size);
        Json ready = Json::parse(text);
        if (ready.value("type", "") != "ready") {
            ++shared.refused;
            std::fprintf(stderr, "client %d refused: %s", index, text.c_str());
            co_await pause(milliseconds(500));
            continue;
        }
        if (ready.contains("resume_token")) me.token = ready["resume_token"];
        const std::string id = ready["party"]["id"];
        if (!me.party_id.empty() && id != me.party_id)
            std::fprintf(stderr, "client %d: another party after the restart\n", index);
        me.party_id = id;
        if (party.code.empty()) party.code = ready["party"]["code"];
        if (first) ++shared.signed_in;
        first = false;

        bool alive = true;
        bool writer_done = false;
        auto writer = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(executor);
            std::int64_t seq = 0;
            tick.expires_after(milliseconds(index % 200));
            co_await tick.async_wait(use_tuple);
            for (int beat = 0; alive && !shared.quit; ++beat) {
                std::string out = wvl::encode_message(
                    Json{{"type", "heartbeat"},
                         {"seq", ++seq},
                         {"metrics", {{"rtt_ms", 1}, {"avg_rtt_ms", 1}, {"jitter_ms", 0}, {"loss_pct", 0.0}}}});
                if (beat % 5 == 0 || beat % 5 == 2) out += wvl::encode_message(Json{{"type", "roster_request"}});
                auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
                if (error) break;
                tick.expires_after(milliseconds(200));
                co_await tick.async_wait(use_tuple);
            }
            alive = false;
            writer_done = true;
        };
        asio::co_spawn(executor, writer(), [](std::exception_ptr) {});
        bool full_before = false;
        while (alive && !shared.quit) {
            auto [error, n] = co_await asio::async_read_until(stream, buffer, '\n', use_tuple);
            if (error) break;
            std::string in(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
            buffer.consume(n);
            if (in.compare(0, 18, "{\"type\": \"roster\",") != 0) continue;
            Json roster = Json::parse(in);
            if (roster["party_id"] != me.party_id || roster["players"].size() != 5) continue;
            bool online = true;
            for (const auto& p : roster["players"]) online = online && p["online"] == true;
            if (!online) continue;
            if (!shared.restarted && !full_before) {
                full_before = true;
                ++shared.full;
            } else if (shared.restarted && !me.back) {
                me.back = true;
                me.back_at_ms = wall_ms();
                ++shared.back;
            }
        }
        alive = false;
        std::error_code ignored;
        stream.next_layer().close(ignored);
        while (!writer_done) co_await pause(milliseconds(50));
        if (!shared.quit) co_await pause(milliseconds(500));
    }
}

pid_t start_server(const std::filesystem::path& dir, const std::filesystem::path& log) {
    const auto& pki = wvl::test::TestPki::shared();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
        setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
        setenv("WVL_AUTH_MODE", "accounts", 1);
        std::freopen(log.c_str(), "w", stderr);
        std::string db = (dir / "accounts.db").string();
        std::string listen = "127.0.0.1:" + std::to_string(LOAD_PORT);
        execl(WVL_SERVER_EXE, WVL_SERVER_EXE, "--local", "--listen", listen.c_str(), "--db", db.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Wall-clock ms of the log line holding `fragment` ("2026-12-15T06:42:56.123Z  server  ..."), or -1.
double stamp_of(const std::string& log, const std::string& fragment) {
    auto at = log.find(fragment);
    if (at == std::string::npos) return -1;
    auto start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    if (std::sscanf(log.c_str() + start, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return -1;
    auto day = std::chrono::sys_days{std::chrono::year{y} / mo / d};
    return duration<double, std::milli>(day.time_since_epoch()).count() + ((h * 60.0 + mi) * 60.0 + sec) * 1000.0 + ms;
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

struct ProcSample {
    double cpu_seconds = 0;
    double rss_mb = 0;
};

ProcSample sample_process(pid_t pid) {
    ProcSample out;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) out.cpu_seconds += std::stod(field) / ticks;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) out.rss_mb = std::stod(line.substr(6)) / 1024.0;
    return out;
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + i, v.end());
    return v[i];
}

std::vector<int> read_sizes(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
    return out;
}

void make_accounts(const std::filesystem::path& dir, int account_count) {
    std::fprintf(stderr, "creating %d accounts...\n", account_count);
    wvl::accounts::AccountStore store(dir / "accounts.db");
    std::vector<std::thread> makers;
    for (int t = 0; t < 2; ++t)
        makers.emplace_back([&, t] {
            for (int a = t; a < account_count; a += 2)
                store.create("carga" + std::to_string(a), "carga-123", true, true);
        });
    for (auto& m : makers) m.join();
}

bool wait_for_line(const std::filesystem::path& log, const std::string& fragment, seconds limit) {
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (file_text(log).find(fragment) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

int restart_run(int clients) {
    clients = (clients + 4) / 5 * 5;
    const auto& pki = wvl::test::TestPki::shared();
    const auto dir = wvl::test::make_temp_folder("warvel-restart");
    const int parties = clients / 5;
    make_accounts(dir, (parties + 7) / 8);
    pid_t server = start_server(dir, dir / "first.log");
    if (!wait_for_line(dir / "first.log", "listening on", seconds(30))) {
        std::fprintf(stderr, "the server did not start:\n%s", file_text(dir / "first.log").c_str());
        return 1;
    }

    asio::io_context io(1);
    RestartShared shared;
    shared.tls.load_verify_file(pki.ca.string());
    shared.tls.set_verify_mode(asio::ssl::verify_peer);
    std::vector<std::unique_ptr<Party>> party_list;
    for (int p = 0; p < parties; ++p)
        party_list.push_back(std::make_unique<Party>(Party{"carga" + std::to_string(p % ((parties + 7) / 8)), {}}));
    std::vector<Returning> state(clients);
    const auto ramp_start = steady_clock::now();
    for (int i = 0; i < clients; ++i)
        asio::co_spawn(io, returning_client(shared, *party_list[i / 5], state[i], i, i % 5 == 0),
                       [](std::exception_ptr) {});
    auto deadline = steady_clock::now() + seconds(900);
    while (shared.signed_in < clients && steady_clock::now() < deadline) io.run_for(milliseconds(100));
    const double ramp = duration<double>(steady_clock::now() - ramp_start).count();
    while (shared.full < clients && steady_clock::now() < deadline) io.run_for(milliseconds(100));
    std::printf("clients: %d in %d parties of five\n", clients, parties);
    std::printf("first sign-ins (password, one key derivation each): %d in %.1f s, %.1f per second\n", shared.signed_in,
                ramp, shared.signed_in / ramp);
    if (shared.full < clients) {
        std::printf("only %d of %d clients saw a full roster before the restart\n", shared.full, clients);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return 1;
    }
    io.run_for(seconds(2));

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    shared.restarted = true;
    server = start_server(dir, dir / "second.log");
    deadline = steady_clock::now() + seconds(300);
    while (shared.back < clients && steady_clock::now() < deadline) io.run_for(milliseconds(50));
    ProcSample cpu = sample_process(server);
    const std::string log = file_text(dir / "second.log");
    const double listening = stamp_of(log, "listening on");
    std::vector<double> times;
    for (const auto& c : state)
        if (c.back) times.push_back((c.back_at_ms - listening) / 1000.0);
    const double max = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    const double p50 = percentile(times, 0.50), p99 = percentile(times, 0.99);
    std::printf("back in their own party with all five online: %zu of %d\n", times.size(), clients);
    std::printf("seconds from the new server's listening line: p50 %.2f  p99 %.2f  max %.2f\n", p50, p99, max);
    std::printf("new server: %zu sign-ins by resume token, %zu by password; key derivations: %zu\n",
                occurrences(log, "by resume token"), occurrences(log, "by password"),
                occurrences(log, "by password") + occurrences(log, "refused: invalid_credentials") +
                    occurrences(log, "refused: account_disabled"));
    std::printf("new server CPU until all were back: %.1f s, resident %.0f MB; refusals seen by clients: %d\n",
                cpu.cpu_seconds, cpu.rss_mb, shared.refused);
    std::fflush(stdout);
    shared.quit = true;
    kill(server, SIGTERM);
    io.run_for(seconds(2));
    waitpid(server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return times.size() == static_cast<std::size_t>(clients) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes = {500, 1000, 2000};
    int hold_seconds = 10;
    int step = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--restart") {
            rlimit limit{};
            getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
            return restart_run(std::stoi(argv[i + 1]));
        }
        if (a == "--sizes") sizes = read_sizes(argv[i + 1]);
        else if (a == "--hold") hold_seconds = std::stoi(argv[i + 1]);
        else if (a == "--step") step = std::stoi(argv[i + 1]);
    }
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const auto& pki = wvl::test::TestPki::shared();
    const auto dir = wvl::test::make_temp_folder("warvel-load");
    // One shared account per eight parties: every member of a party signs in
    // with its party's account, so only the creation counts as a request.
    const int parties = (largest + 4) / 5;
    const int account_count = (parties + 7) / 8;
    std::fprintf(stderr, "creating %d accounts...\n", account_count);
    {
        wvl::accounts::AccountStore store(dir / "accounts.db");
        std::vector<std::thread> makers;
        for (int t = 0; t < 2; ++t)
            makers.emplace_back([&, t] {
                for (int a = t; a < account_count; a += 2)
                    store.create("carga" + std::to_string(a), "carga-123", true, true);
            });
        for (auto& m : makers) m.join();
    }

    pid_t server = fork();
    if (server == 0) {
        setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
        setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
        setenv("WVL_AUTH_MODE", "accounts", 1);
        std::freopen((dir / "server.log").c_str(), "w", stderr);
        std::string db = (dir / "accounts.db").string();
        std::string listen = "127.0.0.1:" + std::to_string(LOAD_PORT);
        execl(WVL_SERVER_EXE, WVL_SERVER_EXE, "--local", "--listen", listen.c_str(), "--db", db.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(seconds(2));

    asio::io_context io(1);
    Shared shared;
    shared.tls.load_verify_file(pki.ca.string());
    shared.tls.set_verify_mode(asio::ssl::verify_peer);
    std::vector<std::unique_ptr<Party>> party_list;
    for (int p = 0; p < parties; ++p)
        party_list.push_back(std::make_unique<Party>(Party{"carga" + std::to_string(p % account_count), {}}));

    std::printf("%8s %8s %8s %8s %8s %8s %10s %10s %10s %6s\n", "clients", "pongs", "p50_ms", "p90_ms", "p99_ms",
                "max_ms", "server_cpu", "server_mb", "gen_cpu", "lost");
    int launched = 0;
    int best = 0;
    for (int target : sizes) {
        while (launched < target) {
            int batch = std::min(step, target - launched);
            for (int i = 0; i < batch; ++i, ++launched)
                asio::co_spawn(io, client(shared, *party_list[launched / 5], launched, launched % 5 == 0),
                               [](std::exception_ptr) {});
            // Wait for the batch to sign in (each sign-in costs the server one key derivation).
            auto deadline = steady_clock::now() + seconds(120);
            while (shared.signed_in + shared.failed < launched && steady_clock::now() < deadline)
                io.run_for(milliseconds(100));
        }
        io.run_for(seconds(3));  // settle
        shared.rtts_ms.clear();
        shared.measuring = true;
        ProcSample before = sample_process(server);
        double own_before = own_cpu_seconds();
        auto start = steady_clock::now();
        io.run_for(seconds(hold_seconds));
        double wall = duration<double>(steady_clock::now() - start).count();
        shared.measuring = false;
        ProcSample after = sample_process(server);
        double own = own_cpu_seconds() - own_before;
        auto& v = shared.rtts_ms;
        std::size_t count = v.size();
        double p50 = percentile(v, 0.50), p90 = percentile(v, 0.90), p99 = percentile(v, 0.99);
        double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        std::printf("%8d %8zu %8.1f %8.1f %8.1f %8.1f %9.0f%% %10.1f %9.0f%% %6d\n", shared.signed_in, count, p50, p90,
                    p99, max, 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall, after.rss_mb, 100.0 * own / wall,
                    shared.lost + shared.failed);
        std::fflush(stdout);
        if (p99 < 50.0 && shared.failed == 0 && shared.lost == 0) best = target;
    }
    std::printf("largest size with p99 under 50 ms: %d\n", best);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
