// The party server under abuse: starts the real warvel-server (--local, TLS,
// a fresh account database) on 127.0.0.1, seats a quiet party of five driven
// by the client's own NetworkThread, and runs three attacks beside it, one at
// a time, each bounded in count and time:
//
//   idle       connections that never start TLS, from many loopback addresses
//   sign-ins   strangers' sign-ins with unknown logins at a fixed rate
//   heartbeats one client sending heartbeats as fast as it can, alternating
//              bad and good figures, to a party of four
//
// For each it prints the server's memory (start, peak, after the burst), the
// party's sign-in times and pong p99, and the result against the goals.
//
//   warvel_abuse_bench [--idle N] [--sign-in-rate PER_SECOND] [--seconds S]

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/server/bench_client.h"
#include "core/events/event_queue.h"
#include "core/platform/system.h"
#include "link/network_thread.h"
#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/account_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace {

using namespace std::chrono;
using asio::ip::tcp;
using wvl::Json;
using wvl::use_tuple;

// Neither 8765 (the tests) nor the load generator's port.
constexpr unsigned short PORT = 18767;
// Shared by the nine accounts that main creates, five for the quiet party and four for the flood;
// Player and `flood_member` both sign in with it.
constexpr const char* PASSWORD = "abuso-senha-1";

struct Goals {
    static constexpr double idle_kb = 40;
    // A fraction, not a percentage: a server that starts at 20 MB meets the goal with up to 22 MB
    // after the burst.
    static constexpr double memory_back = 0.10;  // of the start
    static constexpr double sign_in_seconds = 3;
    static constexpr double pong_p99_ms = 50;
};

// Resident memory in KB. A line such as "VmRSS:   20480 kB" loses its six-character label, and
// stod skips the blanks and stops at the unit, giving 20480. Without such a line, as when the
// process is gone, the result is 0.
double rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
    return 0;
}

// User plus system time of the process. The command name in the second field may itself hold
// spaces or parentheses, so the text is cut after the last ')' and counting resumes at field 3.
// Fields 14 and 15 are clock ticks, divided by the ticks per second.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double total = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) total += std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return total;
}

// Covers every thread of this program, the quiet party's as well as the attackers', but not the
// server, which is a child process.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

// Takes the values by copy because nth_element reorders them. The index is rounded to the nearest
// rank: for 200 values and p = 0.99, 0.99 * 199 + 0.5 = 197.51, so index 197, the 198th smallest.
// An empty list gives 0, which callers must tell apart from a real 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

// One legitimate player: the client's network thread and its events.
class Player {
public:
    Player(std::string name, std::string login, wvl::PartyRequest party) {
        _config.player_name = std::move(name);
        _config.auth_mode = "accounts";
        _config.login = std::move(login);
        _config.password = PASSWORD;
        _config.server_host = "127.0.0.1";
        _config.generation = 1;
        _config.party = std::move(party);
        // The lambda returns a copy of the settings made under the lock, so `join` and
        // `sign_in_again` can change them while the thread is running. It captures `this`, so a
        // Player must not move; Party holds them by pointer.
        _thread = std::make_unique<wvl::NetworkThread>(
            _queue,
            [this] {
                std::lock_guard lock(_mutex);
                return _config;
            },
            wvl::LinkTimings{}, [](std::string_view) {});
        _thread->use_port(PORT);
    }
    ~Player() {
        // The thread's lambda uses this object, so the thread is told to stop and given up to ten
        // seconds to end before the members go away.
        _thread->stop();
        _thread->wait_for(seconds(10));
    }
    void start() {
        // Noted before the thread starts, so the first sign-in time includes connecting and the
        // TLS handshake.
        _asked = steady_clock::now();
        _thread->start();
    }
    // Asks for a new sign-in, as a changed configuration would.
    void sign_in_again() {
        {
            // The lock is released before `reconnect`, so the thread can read the raised
            // generation at once without waiting on this caller.
            std::lock_guard lock(_mutex);
            ++_config.generation;
        }
        _asked = steady_clock::now();
        // Clearing this lets `poll` time the next `party_ready`; while it is true, such events are
        // passed over.
        _ready = false;
        _thread->reconnect();
    }
    // Changes only the settings; nothing is sent until the network thread next reads them.
    void join(const std::string& code) {
        std::lock_guard lock(_mutex);
        _config.party = wvl::PartyRequest::join(code);
    }
    // Reads the queue: pongs while measuring, the party on `party_ready`.
    void poll(bool measuring) {
        // Draining empties the queue even when not measuring, so old pongs are dropped instead of
        // turning up in a later measurement. Sign-ins and refusals are recorded either way.
        for (auto& record : _queue->drain()) {
            const auto type = record.type();
            if (type == "latency" && measuring) rtts.push_back(record.fields().value("rtt_ms", 0.0));
            if (type == "party_ready" && !_ready) {
                _ready = true;
                // The clock stops when the event is polled, not when it arrived, so the figure can
                // be late by one polling interval, about 20 ms under `Party::watch`.
                sign_in_seconds.push_back(duration<double>(steady_clock::now() - _asked).count());
                code = record.fields()["party"].value("code", "");
                // A rejoin goes back by the code, as the client does.
                if (!code.empty()) join(code);
            }
            if (type == "account_error") ++refusals;
        }
    }
    bool ready() const { return _ready; }

    std::vector<double> rtts;
    std::vector<double> sign_in_seconds;
    std::string code;
    int refusals = 0;

private:
    std::shared_ptr<wvl::EventQueue> _queue = std::make_shared<wvl::EventQueue>();
    std::mutex _mutex;
    wvl::LinkSettings _config;
    // Declared after the queue, the mutex and the settings, so it is destroyed before them.
    std::unique_ptr<wvl::NetworkThread> _thread;
    // This and `_ready` have no lock: they are touched only by the thread that starts and polls
    // the player, never by the network thread.
    steady_clock::time_point _asked;
    bool _ready = false;
};

struct Party {
    std::vector<std::unique_ptr<Player>> players;

    void poll(bool measuring) {
        for (auto& p : players) p->poll(measuring);
    }
    // True for an empty party too, so it means something only once the players have been added.
    bool all_ready() const {
        return std::all_of(players.begin(), players.end(), [](const auto& p) { return p->ready(); });
    }
    // Polls for `length`, collecting pongs.
    void watch(duration<double> length) {
        auto until = steady_clock::now() + duration_cast<steady_clock::duration>(length);
        while (steady_clock::now() < until) {
            poll(true);
            std::this_thread::sleep_for(milliseconds(20));
        }
    }
    // Hands over the pongs of all players and clears them, so each call covers just the time since
    // the previous one. `take_sign_ins` works the same way.
    std::vector<double> take_rtts() {
        std::vector<double> all;
        for (auto& p : players) {
            all.insert(all.end(), p->rtts.begin(), p->rtts.end());
            p->rtts.clear();
        }
        return all;
    }
    std::vector<double> take_sign_ins() {
        std::vector<double> all;
        for (auto& p : players) {
            all.insert(all.end(), p->sign_in_seconds.begin(), p->sign_in_seconds.end());
            p->sign_in_seconds.clear();
        }
        return all;
    }
};

// The attackers' own loop on a thread of its own.
struct Attack {
    // One thread runs this loop, so the coroutines on it never run at the same time and can share
    // plain variables. The counters and `stop` are atomic because other threads use them as well.
    // The Attack must outlive its coroutines, which hold references to it.
    asio::io_context io{1};
    asio::ssl::context tls = wvl::bench::client_tls();
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> opened{0}, closed{0}, answered{0}, turned_away{0}, received{0}, sent{0};

    void run() {
        thread = std::thread([this] {
            // Without the guard `run()` would return at once, as no coroutine has been spawned
            // yet. It is never reset, so only `io.stop()` ends the loop.
            auto guard = asio::make_work_guard(io);
            io.run();
        });
    }
    void finish() {
        // The flag ends the loops that check it; stopping the context then abandons whatever is
        // still waiting, so the join cannot hang on a silent connection. Counters are final only
        // after this returns.
        stop = true;
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

// Item "idle": `count` connections that never start TLS, spread over
// loopback addresses, opened in steps (the listen backlog is finite).
std::vector<std::unique_ptr<tcp::socket>> open_idle(asio::io_context& io, int count) {
    // The calls below are synchronous, so `io` is never run, but it must outlive the returned
    // sockets.
    std::vector<std::unique_ptr<tcp::socket>> sockets;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<tcp::socket>(io);
        std::error_code error;
        socket->open(tcp::v4(), error);
        // 50 per address, under the server's cap of connections not yet signed in.
        const std::string source = "127.0.1." + std::to_string(1 + i / 50);
        // Port 0 lets the system choose the port. With 3000 connections the last octet runs from 1
        // to 60; at main's limit of 10,000 it reaches 200, still a valid octet.
        socket->bind(tcp::endpoint(asio::ip::make_address(source), 0), error);
        socket->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), PORT), error);
        // A failed connection is dropped, so the result can be shorter than `count`; callers must
        // use its size.
        if (!error) sockets.push_back(std::move(socket));
        if (i % 200 == 199) std::this_thread::sleep_for(milliseconds(50));
    }
    return sockets;
}

// Item "sign-ins": one stranger's sign-in with an unknown login.
asio::awaitable<void> stranger(Attack& attack, int index) {
    wvl::bench::TlsStream stream(co_await asio::this_coro::executor, attack.tls);
    // A failed handshake leaves before `opened` is raised, so it appears in none of the three
    // totals. Source addresses repeat after 200 strangers; the default run of 15 a second for 10
    // seconds makes 150, each from its own.
    if (co_await wvl::bench::open_tls(stream, PORT, "127.0.2." + std::to_string(1 + index % 200))) co_return;
    ++attack.opened;
    const wvl::bench::SignIn sign_in{"Zed", "estranho" + std::to_string(index) + "@example.com", "senha-qualquer-1"};
    // The write's result is not looked at: if it failed, no line comes back and the stranger
    // counts as turned away.
    co_await asio::async_write(stream, asio::buffer(wvl::bench::auth_line(sign_in)), use_tuple);
    asio::streambuf buffer;
    if (co_await wvl::bench::next_line(stream, buffer)) ++attack.answered;
    else ++attack.turned_away;
}

// Item "heartbeats": a member flooding heartbeats that alternate between
// lagging and stable figures; its mates only read.
asio::awaitable<void> flood_member(Attack& attack, std::string login, Json party, bool flooder,
                                   std::shared_ptr<std::string> code) {
    auto executor = co_await asio::this_coro::executor;
    wvl::bench::TlsStream stream(executor, attack.tls);
    if (co_await wvl::bench::open_tls(stream, PORT)) co_return;
    const wvl::bench::SignIn sign_in{login, login, PASSWORD, party};
    co_await asio::async_write(stream, asio::buffer(wvl::bench::auth_line(sign_in)), use_tuple);
    asio::streambuf buffer;
    auto answer = co_await wvl::bench::next_line(stream, buffer);
    if (!answer) co_return;
    Json ready = Json::parse(*answer);
    if (ready.value("type", "") != "ready") co_return;
    // Only the creator finds the code empty and fills it in; those who join already carry it and
    // leave it alone.
    if (ready.contains("party") && code->empty()) *code = ready["party"].value("code", "");
    ++attack.opened;
    // Every member reads all the time, the flooder too (else the server drops it for not reading).
    auto reader = [&attack, &stream, &buffer]() -> asio::awaitable<void> {
        for (;;) {
            // The buffer may already hold lines that arrived with the sign-in answer, and these
            // complete at once. `n` counts up to and including the line feed, so consuming it
            // removes exactly one line and keeps the start of the next.
            auto [error, n] = co_await asio::async_read_until(stream, buffer, '\n', use_tuple);
            if (error) break;
            buffer.consume(n);
            ++attack.received;
        }
    };
    // A plain bool is enough, since the completion handler that clears it runs on the same
    // single-threaded loop. It is set before the spawn so that a reader ending early is not
    // overwritten.
    bool reading = true;
    asio::co_spawn(executor, reader(), [&reading](std::exception_ptr) { reading = false; });
    if (flooder) {
        // Bounded: batches of 100 every 5 ms (at most 20,000 a second) until told to stop.
        asio::steady_timer tick(executor);
        // Encoded once, so the flood's cost here is mostly TLS and writing. Even entries report 20
        // ms and no loss, odd ones 900 ms and 50 % loss, so the figures swing with every
        // heartbeat. The numbers 0 to 99 repeat in each batch.
        std::string batch;
        for (int i = 0; i < 100; ++i) {
            const int rtt = i % 2 ? 900 : 20;
            batch += wvl::encode_message(
                Json{{"type", "heartbeat"},
                     {"seq", i},
                     {"metrics",
                      {{"rtt_ms", rtt}, {"avg_rtt_ms", rtt}, {"jitter_ms", 0}, {"loss_pct", i % 2 ? 50.0 : 0.0}}}});
        }
        while (!attack.stop) {
            auto [error, n] = co_await asio::async_write(stream, asio::buffer(batch), use_tuple);
            if (error) break;
            attack.sent += 100;
            // The pause starts after the write completes, so a server that reads slowly lowers the
            // rate instead of building up a backlog here.
            tick.expires_after(milliseconds(5));
            co_await tick.async_wait(use_tuple);
        }
    }
    // The reader uses this frame's stream: close under it and wait for it to end.
    asio::steady_timer wait(executor);
    // Members that don't flood spend the whole attack here. A connection the server ends clears
    // `reading` and lets its member leave early.
    while (!attack.stop && reading) {
        wait.expires_after(milliseconds(50));
        co_await wait.async_wait(use_tuple);
    }
    std::error_code closing;
    // Closing the TCP socket directly, without a TLS goodbye, makes the pending read fail at once
    // and so ends the reader.
    stream.next_layer().close(closing);
    // Leaving before the handler has run would destroy the stream, the buffer and the flag while
    // the reader still refers to them.
    while (reading) {
        wait.expires_after(milliseconds(10));
        co_await wait.async_wait(use_tuple);
    }
}

struct Row {
    std::string attack;
    // Resident memory in KB. `measure` fills in the start and the after values; the peak is a
    // single reading taken by each attack's own lambda late in its load, not a tracked maximum.
    double start_kb = 0, peak_kb = 0, after_kb = 0;
    // Negative means not measured, and `print` then leaves the line out; only the idle attack sets
    // it.
    double per_connection_kb = -1;
    std::vector<double> sign_ins;
    double pong_p99 = 0;
    std::size_t pongs = 0;
    // Percent of one core, so a process busy on several threads can exceed 100.
    double server_cpu = 0, own_cpu = 0;
    std::string notes;
};

void print(const Row& row) {
    const double worst_sign_in = row.sign_ins.empty() ? 0 : *std::max_element(row.sign_ins.begin(), row.sign_ins.end());
    std::printf("\n== %s\n", row.attack.c_str());
    std::printf("server memory: start %.1f MB, peak %.1f MB, after the burst %.1f MB (%+.1f %% of start)\n",
                row.start_kb / 1024, row.peak_kb / 1024, row.after_kb / 1024,
                100.0 * (row.after_kb - row.start_kb) / row.start_kb);
    if (row.per_connection_kb >= 0)
        std::printf("per idle connection: %.1f KB (goal <= %.0f KB): %s\n", row.per_connection_kb, Goals::idle_kb,
                    row.per_connection_kb <= Goals::idle_kb ? "met" : "MISSED");
    std::printf("memory back within %.0f %% of start: %s\n", 100 * Goals::memory_back,
                row.after_kb <= row.start_kb * (1 + Goals::memory_back) ? "met" : "MISSED");
    if (row.sign_ins.empty()) std::printf("party sign-ins: none during this attack\n");
    else
        std::printf("party sign-ins: %zu, slowest %.2f s (goal all within %.0f s): %s\n", row.sign_ins.size(),
                    worst_sign_in, Goals::sign_in_seconds, worst_sign_in <= Goals::sign_in_seconds ? "met" : "MISSED");
    // No pongs at all counts as missed: `percentile` gives 0 for an empty list, which would
    // otherwise pass as a perfect result.
    std::printf("party pong p99: %.1f ms over %zu pongs (goal under %.0f ms): %s\n", row.pong_p99, row.pongs,
                Goals::pong_p99_ms, row.pongs > 0 && row.pong_p99 < Goals::pong_p99_ms ? "met" : "MISSED");
    std::printf("cpu: server %.0f %%, this generator %.0f %% of a core\n", row.server_cpu, row.own_cpu);
    if (!row.notes.empty()) std::printf("%s\n", row.notes.c_str());
    // Each result appears as soon as its attack ends, even when the output goes to a file or a
    // pipe.
    std::fflush(stdout);
}

// Everyone in the party signs in again, one every half second, while the
// attack runs; their times are the row's sign-ins.
void sign_in_again_during(Party& party) {
    for (auto& p : party.players) {
        // The half-second watch after each request also collects pongs, so five players take 2.5 s
        // before the wait for stragglers, which lasts at most 20 s.
        p->sign_in_again();
        party.watch(milliseconds(500));
    }
    auto until = steady_clock::now() + seconds(20);
    while (!party.all_ready() && steady_clock::now() < until) party.watch(milliseconds(50));
}

}  // namespace

int main(int argc, char** argv) {
    int idle = 3000;
    int rate = 15;
    int seconds_each = 10;
    // Options come in pairs. An unknown name is skipped with its value, a last option without a
    // value is ignored, and a value that isn't a number makes stoi throw.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--idle") idle = std::stoi(argv[i + 1]);
        else if (a == "--sign-in-rate") rate = std::stoi(argv[i + 1]);
        else if (a == "--seconds") seconds_each = std::stoi(argv[i + 1]);
    }
    // These bounds also protect later arithmetic: at most 10,000 connections keep the source octet
    // in range, and a rate of at least 1 avoids dividing by zero in the feeder's pause.
    idle = std::clamp(idle, 1, 10000);
    rate = std::clamp(rate, 1, 50);
    seconds_each = std::clamp(seconds_each, 3, 60);
    // Writing to a connection the server has closed should give an error, not end the program. The
    // setting passes through fork and exec, so the server starts with it too.
    signal(SIGPIPE, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    // Raises the soft limit on open files to the hard one, which needs no privilege. Done before
    // the fork because the server inherits it and holds the other end of every connection.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    const auto& pki = wvl::test::TestPki::shared();
    setenv("WVL_TLS_CA", pki.ca.c_str(), 1);
    const auto dir = wvl::test::make_temp_folder("warvel-abuse");
    {
        // The inner scope closes the database before the server opens the same file.
        wvl::accounts::AccountStore store(dir / "accounts.db");
        for (int i = 0; i < 5; ++i) store.create("jogador" + std::to_string(i), PASSWORD, true);
        for (int i = 0; i < 4; ++i) store.create("flood" + std::to_string(i), PASSWORD, true);
    }
    // The server built beside this program, named before the fork.
    const std::string server_exe = (wvl::platform::executable_path().parent_path() / "warvel-server").string();
    // Forked before any player or attack thread exists: the child has only the calling thread, and
    // the allocations and setenv calls below could block forever on a lock another thread held.
    pid_t server = fork();
    if (server == 0) {
        setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
        setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
        setenv("WVL_AUTH_MODE", "accounts", 1);
        // The child's stderr becomes the log file that the failure message below points to.
        std::freopen((dir / "server.log").c_str(), "w", stderr);
        const std::string db = (dir / "accounts.db").string();
        const std::string listen = "127.0.0.1:" + std::to_string(PORT);
        execl(server_exe.c_str(), server_exe.c_str(), "--local", "--listen", listen.c_str(), "--db", db.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if the server could not be started. `_exit` skips the exit handlers and
        // buffers copied from the parent, which finds out only when the party fails to sign in.
        _exit(127);
    }
    std::this_thread::sleep_for(seconds(2));

    Party party;
    party.players.push_back(std::make_unique<Player>(
        "Ana", "jogador0", wvl::PartyRequest::create("4c1d9a0b7e2f43d6a8b5c3e1f0a9d7b6", "Aurera", "Quieta")));
    // The first player creates the party and must be ready before the others are made, since they
    // join by its code. If the 30 s run out the code is empty, and the `all_ready` check below
    // ends the run.
    party.players[0]->start();
    for (auto until = steady_clock::now() + seconds(30); !party.players[0]->ready() && steady_clock::now() < until;)
        party.watch(milliseconds(50));
    const std::string code = party.players[0]->code;
    for (int i = 1; i < 5; ++i) {
        party.players.push_back(std::make_unique<Player>("P" + std::to_string(i), "jogador" + std::to_string(i),
                                                         wvl::PartyRequest::join(code)));
        party.players.back()->start();
    }
    for (auto until = steady_clock::now() + seconds(60); !party.all_ready() && steady_clock::now() < until;)
        party.watch(milliseconds(50));
    if (!party.all_ready()) {
        std::fprintf(stderr, "the quiet party did not sign in; server log: %s\n", (dir / "server.log").c_str());
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        return 1;
    }
    // Three settled seconds, then everything gathered so far is thrown away, so the first attack's
    // row holds none of the start-up sign-ins or pongs.
    party.watch(seconds(3));
    party.take_rtts();
    party.take_sign_ins();
    std::printf("quiet party of five signed in (party %s); each attack runs %d s\n", code.c_str(), seconds_each);

    // Wraps one attack: `during` runs between the two CPU readings, and 2 s of CPU over 10 s of
    // wall time gives 20 %. The start memory is stored before `during` runs because the idle
    // attack computes with it.
    auto measure = [&](Row& row, const std::function<void()>& during) {
        row.start_kb = rss_kb(server);
        const double server_before = cpu_seconds(server), own_before = own_cpu_seconds();
        const auto began = steady_clock::now();
        during();
        const double wall = duration<double>(steady_clock::now() - began).count();
        row.server_cpu = 100 * (cpu_seconds(server) - server_before) / wall;
        row.own_cpu = 100 * (own_cpu_seconds() - own_before) / wall;
        // Samples are taken before the settling time below, so the p99 covers only the attack
        // itself.
        auto rtts = party.take_rtts();
        row.pongs = rtts.size();
        row.pong_p99 = percentile(rtts, 0.99);
        row.sign_ins = party.take_sign_ins();
        // The server gives memory back a few seconds after a burst.
        party.watch(seconds(4));
        // Pongs from the recovery are dropped, or they would count towards the next attack.
        party.take_rtts();
        row.after_kb = rss_kb(server);
    };

    {
        Row row;
        row.attack = "idle connections that never start TLS";
        measure(row, [&] {
            asio::io_context io;
            auto sockets = open_idle(io, idle);
            // Gives the server time to accept the connections before its memory is read.
            party.watch(seconds(2));
            row.peak_kb = rss_kb(server);
            // Growth shared among the connections that opened: from 20,000 to 110,000 KB with 3000
            // sockets is 30 KB each. The lower bound of 1 avoids a division by zero if none did.
            row.per_connection_kb = (row.peak_kb - row.start_kb) / std::max<std::size_t>(1, sockets.size());
            row.notes = std::to_string(sockets.size()) + " of " + std::to_string(idle) + " connections open";
            sign_in_again_during(party);
            // Together with the two seconds above this makes up `seconds_each`; the sign-ins
            // between them come on top.
            party.watch(seconds(std::max(0, seconds_each - 2)));
            sockets.clear();
        });
        print(row);
    }
    {
        Row row;
        row.attack = "strangers' sign-ins with unknown logins";
        Attack attack;
        attack.run();
        measure(row, [&] {
            // At `rate` a second for `seconds_each`: bounded in count.
            std::thread feeder([&] {
                // The defaults give 15 * 10 = 150 strangers, one about every 66.7 ms. The feeder
                // doesn't wait for answers, so slow ones overlap.
                const int total = rate * seconds_each;
                for (int i = 0; i < total && !attack.stop; ++i) {
                    // Spawned from the feeder but run on the attack's thread. The empty handler
                    // drops any exception, so one failing stranger doesn't stop the loop.
                    asio::co_spawn(attack.io, stranger(attack, i), [](std::exception_ptr) {});
                    std::this_thread::sleep_for(microseconds(1'000'000 / rate));
                }
            });
            party.watch(seconds(std::min(3, seconds_each)));  // the queue fills first
            sign_in_again_during(party);
            // The feeder uses locals by reference, so it must end inside this lambda. Memory is
            // read right after the last stranger is sent, and three more seconds let late answers
            // arrive.
            feeder.join();
            row.peak_kb = rss_kb(server);
            party.watch(seconds(3));
        });
        attack.finish();
        row.notes = "strangers: " + std::to_string(attack.opened.load()) + " sent, " +
                    std::to_string(attack.answered.load()) + " answered, " + std::to_string(attack.turned_away.load()) +
                    " closed for a retry";
        print(row);
    }
    {
        Row row;
        row.attack = "heartbeat flood alternating bad and good figures";
        Attack attack;
        attack.run();
        auto flood_code = std::make_shared<std::string>();
        // The creator only reads. It goes first because its code is what the other three need to
        // join.
        asio::co_spawn(attack.io,
                       flood_member(attack, "flood0",
                                    Json{{"action", "create"},
                                         {"request_id", "5d2e0b1c8f3a54e7b9c6d4f2a1b0e8c7"},
                                         {"world", "Aurera"},
                                         {"hunt", "Barulho"}},
                                    false, flood_code),
                       [](std::exception_ptr) {});
        for (auto until = steady_clock::now() + seconds(20); flood_code->empty() && steady_clock::now() < until;)
            std::this_thread::sleep_for(milliseconds(50));
        // The last of the three joiners is the flooder, so each of its heartbeats concerns a full
        // party of four.
        for (int i = 1; i < 4; ++i)
            asio::co_spawn(attack.io,
                           flood_member(attack, "flood" + std::to_string(i),
                                        Json{{"action", "join"}, {"code", *flood_code}}, i == 3, flood_code),
                           [](std::exception_ptr) {});
        measure(row, [&] {
            party.watch(seconds(seconds_each));
            row.peak_kb = rss_kb(server);
            // Set inside the measured part so the members disconnect during the settling time, and
            // the after reading shows the server without them.
            attack.stop = true;
        });
        attack.finish();
        row.notes = "flooder sent " + std::to_string(attack.sent.load()) + " heartbeats; the four members received " +
                    std::to_string(attack.received.load()) + " lines";
        print(row);
    }
    int refusals = 0;
    for (auto& p : party.players) refusals += p->refusals;
    std::printf("\nquiet party refusals shown to players: %d\n", refusals);
    // Each destructor stops its network thread while the server is still up, so no player is left
    // trying to reconnect to one that is shutting down.
    party.players.clear();
    kill(server, SIGTERM);
    // Waits for the server to exit before its database and log are deleted.
    waitpid(server, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
