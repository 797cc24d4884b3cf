// Load generator for warvel-server: starts the real server (--local, TLS,
// a fresh account database), then ramps up simulated players in steps, each
// with five heartbeats and two roster requests a second in parties of five,
// and at every target size reports the pong round-trip percentiles, the
// server's CPU and memory, and the generator's own CPU (both share the cores).
//
//   warvel_load_gen [--sizes 500,1000,2000] [--hold SECONDS] [--step CLIENTS]
//                   [--server PATH] [--threads N] [--pin 1] [--postgresql]
//
// --server measures another build of the server (an older one, for a before
// and after in one run); --threads is handed to the server; --pin runs the
// server on the last core and the generator on the first, so neither takes
// the other's time.
//
// With --restart N it measures a crash instead: N players in parties of five,
// `kill -9` of the server, the server started again on the same database, and
// the time from the new server's first `listening` line until each player is
// back in its own party with all five members online (p50, p99, max), with
// the key derivations the new server ran meanwhile.
//
// --postgresql (last) keeps the books in a PostgreSQL 15 cluster the program
// starts on a Unix socket of its own, instead of the SQLite file.
//
// Players are the bench's shared player (bench_player.h), as the real
// client: each from a loopback address of its own, retrying 0.5 s after a
// lost link and showing its resume token. A seat
// belongs to an account, so the five of a party have five accounts; one
// account sits in eight parties, and only its first sign-in checks the
// password: its other players share its client instance and show the token
// that sign-in got, so the ramp is not bounded by key derivations.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/bench_player.h"
#include "core/platform/system.h"
#include "tests/support/postgres_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using namespace std::chrono;
namespace bench = wvl::bench;

// Not 8765: the tests of the client's link own that port, and a long load run
// must not hold it.
constexpr unsigned short LOAD_PORT = 18765;

// Every player talks to the one server.
class OneServer : public bench::PlayerHooks {
public:
    unsigned short port(const bench::Player&) override { return LOAD_PORT; }
};

// Wall-clock ms since the epoch of a moment on the steady clock.
double wall_ms(bench::Clock::time_point at) {
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count() -
           duration<double, std::milli>(bench::Clock::now() - at).count();
}

// With --postgresql the books live in a PostgreSQL cluster of the program's
// own (as the tests start theirs) instead of the SQLite file.
std::string postgresql_books;

std::filesystem::path books_at(const std::filesystem::path& dir) {
    return postgresql_books.empty() ? dir / "accounts.db" : std::filesystem::path(postgresql_books);
}

void raise_file_limit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// Which server runs and how; the one built beside this program by default.
struct ServerChoice {
    std::string exe = (wvl::platform::executable_path().parent_path() / "warvel-server").string();
    int threads = 0;  // 0: the server's own default
    bool pin = false;
};
ServerChoice server_choice;

void pin_to_core(int core) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    sched_setaffinity(0, sizeof set, &set);
}

int last_core() { return std::max(0, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)) - 1); }

pid_t start_server(const std::filesystem::path& dir, const std::filesystem::path& log) {
    const auto& pki = wvl::test::TestPki::shared();
    const std::string server_exe = server_choice.exe;
    const std::string threads = std::to_string(server_choice.threads);
    pid_t pid = fork();
    if (pid == 0) {
        if (server_choice.pin) pin_to_core(last_core());
        setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
        setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
        setenv("WVL_AUTH_MODE", "accounts", 1);
        std::freopen(log.c_str(), "w", stderr);
        std::string db = books_at(dir).string();
        const char* option = postgresql_books.empty() ? "--db" : "--database";
        std::string listen = "127.0.0.1:" + std::to_string(LOAD_PORT);
        if (server_choice.threads > 0)
            execl(server_exe.c_str(), server_exe.c_str(), "--local", "--listen", listen.c_str(), option, db.c_str(),
                  "--threads", threads.c_str(), static_cast<char*>(nullptr));
        else
            execl(server_exe.c_str(), server_exe.c_str(), "--local", "--listen", listen.c_str(), option, db.c_str(),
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

std::vector<int> read_sizes(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(std::stoi(item));
    return out;
}

bool wait_for_line(const std::filesystem::path& log, const std::string& fragment, seconds limit) {
    auto deadline = steady_clock::now() + limit;
    while (steady_clock::now() < deadline) {
        if (file_text(log).find(fragment) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
}

// The server started and listening, or nothing (its log printed).
std::optional<pid_t> listening_server(const std::filesystem::path& dir, const std::filesystem::path& log) {
    pid_t pid = start_server(dir, log);
    if (wait_for_line(log, "listening on", seconds(30))) return pid;
    std::fprintf(stderr, "the server did not start:\n%s", file_text(log).c_str());
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
}

int restart_run(int clients) {
    clients = (clients + 4) / 5 * 5;
    const auto dir = wvl::test::make_temp_folder("warvel-restart");
    bench::Cast cast(books_at(dir), clients);
    auto started = listening_server(dir, dir / "first.log");
    if (!started) return 1;
    pid_t server = *started;

    asio::io_context io(1);
    bench::Load run;
    OneServer hooks;
    const auto ramp_start = steady_clock::now();
    for (auto& p : cast.players) asio::co_spawn(io, bench::play(run, p, hooks), [](const std::exception_ptr&) {});
    auto deadline = steady_clock::now() + seconds(900);
    while (run.signed_in < clients && steady_clock::now() < deadline) io.run_for(milliseconds(100));
    const double ramp = duration<double>(steady_clock::now() - ramp_start).count();
    while (run.full < clients && steady_clock::now() < deadline) io.run_for(milliseconds(100));
    std::printf("books: %s\n", postgresql_books.empty() ? "SQLite file" : postgresql_books.c_str());
    std::printf("clients: %d in %zu parties of five, %zu accounts\n", clients, cast.parties.size(),
                cast.accounts.size());
    std::printf(
        "first sign-ins: %d, %d by password (a key derivation each), the rest by token, in %.1f s, %.1f per "
        "second\n",
        run.signed_in, run.by_password, ramp, run.signed_in / ramp);
    if (run.full < clients) {
        std::printf("only %d of %d clients saw a full roster before the restart\n", run.full, clients);
        kill(server, SIGKILL);
        waitpid(server, nullptr, 0);
        return 1;
    }
    io.run_for(seconds(2));

    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    run.killed = true;
    server = start_server(dir, dir / "second.log");
    deadline = steady_clock::now() + seconds(300);
    while (run.back < clients && steady_clock::now() < deadline) io.run_for(milliseconds(50));
    ProcSample cpu = sample_process(server);
    const std::string log = file_text(dir / "second.log");
    const double listening = stamp_of(log, "listening on");
    std::vector<double> times;
    for (const auto& p : cast.players)
        if (p.back) times.push_back((wall_ms(p.back_at) - listening) / 1000.0);
    const double max = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    const double p50 = bench::percentile(times, 0.50), p99 = bench::percentile(times, 0.99);
    std::printf("back in their own party with all five online: %zu of %d\n", times.size(), clients);
    std::printf("seconds from the new server's listening line: p50 %.2f  p99 %.2f  max %.2f\n", p50, p99, max);
    std::printf("new server: %zu sign-ins by resume token, %zu by password; key derivations: %zu\n",
                occurrences(log, "by resume token"), occurrences(log, "by password"),
                occurrences(log, "by password") + occurrences(log, "refused: invalid_credentials") +
                    occurrences(log, "refused: account_disabled"));
    std::printf("new server CPU until all were back: %.1f s, resident %.0f MB; refusals seen by clients: %d\n",
                cpu.cpu_seconds, cpu.rss_mb, run.refused);
    std::fflush(stdout);
    run.quit = true;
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
    raise_file_limit();
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--postgresql") postgresql_books = wvl::test::PostgresServer::shared().uri();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--restart") return restart_run(std::stoi(argv[i + 1]));
        if (a == "--sizes") sizes = read_sizes(argv[i + 1]);
        else if (a == "--hold") hold_seconds = std::stoi(argv[i + 1]);
        else if (a == "--step") step = std::stoi(argv[i + 1]);
        else if (a == "--server") server_choice.exe = argv[i + 1];
        else if (a == "--threads") server_choice.threads = std::stoi(argv[i + 1]);
        else if (a == "--pin") server_choice.pin = std::string(argv[i + 1]) != "0";
    }
    if (server_choice.pin) pin_to_core(0);
    const int largest = *std::max_element(sizes.begin(), sizes.end());
    const auto dir = wvl::test::make_temp_folder("warvel-load");
    bench::Cast cast(books_at(dir), largest);
    auto started = listening_server(dir, dir / "server.log");
    if (!started) return 1;
    const pid_t server = *started;

    asio::io_context io(1);
    bench::Load run;
    OneServer hooks;
    std::printf("server: %s%s%s\n", server_choice.exe.c_str(),
                server_choice.threads ? (" --threads " + std::to_string(server_choice.threads)).c_str() : "",
                server_choice.pin ? ", pinned to its own core" : "");
    std::printf("%8s %8s %8s %8s %8s %8s %10s %10s %10s %10s %6s\n", "clients", "pongs", "p50_ms", "p90_ms", "p99_ms",
                "max_ms", "server_cpu", "cpu_per_1k", "server_mb", "gen_cpu", "lost");
    int launched = 0;
    int best = 0;
    double ramp_seconds = 0;
    for (int target : sizes) {
        const auto ramp_start = steady_clock::now();
        while (launched < target) {
            int batch = std::min(step, target - launched);
            for (int i = 0; i < batch; ++i, ++launched)
                asio::co_spawn(io, bench::play(run, cast.players[launched], hooks), [](const std::exception_ptr&) {});
            auto deadline = steady_clock::now() + seconds(120);
            while (run.signed_in < launched && steady_clock::now() < deadline) io.run_for(milliseconds(50));
        }
        ramp_seconds += duration<double>(steady_clock::now() - ramp_start).count();
        io.run_for(seconds(3));  // settle
        run.pongs_ms.clear();
        run.measuring = true;
        ProcSample before = sample_process(server);
        double own_before = own_cpu_seconds();
        auto start = steady_clock::now();
        const int lost_before = run.lost_links + run.refused;
        io.run_for(seconds(hold_seconds));
        double wall = duration<double>(steady_clock::now() - start).count();
        run.measuring = false;
        ProcSample after = sample_process(server);
        double own = own_cpu_seconds() - own_before;
        const int lost = run.lost_links + run.refused - lost_before;
        const auto& v = run.pongs_ms;
        std::size_t count = v.size();
        double p50 = bench::percentile(v, 0.50), p90 = bench::percentile(v, 0.90), p99 = bench::percentile(v, 0.99);
        double max = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
        const double server_cpu = 100.0 * (after.cpu_seconds - before.cpu_seconds) / wall;
        std::printf("%8d %8zu %8.1f %8.1f %8.1f %8.1f %9.0f%% %9.1f%% %10.1f %9.0f%% %6d\n", run.signed_in, count, p50,
                    p90, p99, max, server_cpu, server_cpu * 1000.0 / std::max(1, run.signed_in), after.rss_mb,
                    100.0 * own / wall, lost);
        std::fflush(stdout);
        if (p99 < 50.0 && lost == 0 && run.signed_in == target) best = target;
    }
    std::printf(
        "sign-ins while ramping: %d, %d by password (a key derivation each), the rest by token, in %.1f s, "
        "%.1f per second\n",
        run.signed_in, run.by_password, ramp_seconds, run.signed_in / ramp_seconds);
    std::printf("largest size with p99 under 50 ms: %d\n", best);
    run.quit = true;
    kill(server, SIGTERM);
    io.run_for(seconds(1));
    waitpid(server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
