/*
 * Runs the servers a measurement needs as child processes and reports their CPU and memory use.
 * The constructor takes the shared PostgreSQL and installs signal handlers; start_rest then brings
 * up Redis, the nodes and HAProxy in that order, each one spawned with its own log and polled
 * until it is ready. The destructor stops them in the opposite direction, HAProxy first. A pid of
 * 0 means not running throughout: stop ignores it and the usage figures count it as zero.
 */
#include "bench/cluster/service.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/cluster/activity.h"
#include "bench/cluster/process_cpu.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_pki.h"

namespace wvl::bench {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Forks and runs `args`, its standard output and error to `log`.
pid_t spawn(const std::vector<std::string>& args, const fs::path& log,
            const std::vector<std::pair<std::string, std::string>>& env = {}) {
    // The parent returns at once with the child's pid; everything after the next line runs in the
    // child alone.
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // A measurement cut short (Ctrl-C, a timeout) leaves no node behind.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // Opening with "w" empties a log left by an earlier run, so a search for a ready line can't
    // match old text. Standard error then shares the same open file.
    std::freopen(log.c_str(), "w", stdout);
    ::dup2(::fileno(stdout), 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execvp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Reached only when execvp fails. The message goes to the log, which await_start quotes in its
    // exception, and _exit leaves without running the parent's exit handlers or destructors in the
    // child.
    std::perror(argv[0]);
    ::_exit(127);
}

// WNOHANG makes waitpid return 0 while the child still runs. A true result has also reaped the
// child, so its pid must not be waited for again.
bool ended(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

// Connects to 127.0.0.1:port, sends `probe` when given and reads a little:
// true when the connection is taken (and, with a probe, answered).
bool answers(unsigned short port, const std::string& probe = {}) {
    const int fd = connect_loopback(port, 1);
    if (fd < 0) return false;
    bool up = true;
    if (!probe.empty()) {
        char reply[64] = {};
        // Redis begins a simple string reply with '+', as in "+PONG"; an error reply begins with
        // '-' and counts as not up.
        up = ::write(fd, probe.data(), probe.size()) == static_cast<ssize_t>(probe.size()) &&
             ::read(fd, reply, sizeof reply - 1) > 0 && reply[0] == '+';
    }
    ::close(fd);
    return up;
}

// Waits up to `limit` for `ready`; throws with `log` if `pid` ends first or time runs out.
void await_start(const std::string& what, pid_t pid, const fs::path& log, const std::function<bool()>& ready,
                 seconds limit = seconds(30)) {
    const auto deadline = steady_clock::now() + limit;
    // Readiness is tested before the deadline, so a process that is already up passes without a
    // sleep.
    while (!ready()) {
        const bool gone = ended(pid);
        if (gone || steady_clock::now() > deadline) {
            // A process that ended by itself was reaped by the check above; only one still running
            // has to be killed and reaped here.
            if (!gone) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
            throw std::runtime_error(what + " did not start; its log:\n" + file_text(log));
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
}

// SIGCONT goes first because a suspended process would not act on SIGTERM until it resumed. The
// wait has no time limit. Zeroing the caller's pid makes a second stop do nothing, which lets the
// destructor pass over a node that kill_node already ended.
void stop(pid_t& pid, int signal = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    pid = 0;
}

}  // namespace

std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

double log_stamp_ms(const std::string& log, const std::string& fragment) {
    const auto at = log.find(fragment);
    if (at == std::string::npos) return -1;
    // Steps back to the start of the line holding the fragment, or to the start of the log when it
    // is on the first line.
    auto start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
    // All seven numbers must parse, or the line counts as unstamped. The fraction is read as a
    // whole number of milliseconds, so it has to be written with three digits.
    if (std::sscanf(log.c_str() + start, "%d-%d-%dT%d:%d:%d.%dZ", &y, &mo, &d, &h, &mi, &sec, &ms) != 7) return -1;
    const auto day = sys_days{year{y} / mo / d};
    // For example, 1970-01-02T00:00:01.500Z gives 86400000 + 1000 + 500 = 86401500.
    return duration<double, std::milli>(day.time_since_epoch()).count() + ((h * 60.0 + mi) * 60.0 + sec) * 1000.0 + ms;
}

namespace {

// PostgreSQL runs as another user, beyond the reach of PR_SET_PDEATHSIG: a
// signal that ends the measurement stops it (immediate shutdown) first.
volatile sig_atomic_t postmaster_to_stop = 0;

// A signal handler may only make async-signal-safe calls, so this one keeps to kill and _exit, and
// no destructors run. The exit code follows the shell's convention: 130 for SIGINT, which is
// signal 2.
void stop_postgres_and_exit(int signal) {
    if (postmaster_to_stop > 0) ::kill(static_cast<pid_t>(postmaster_to_stop), SIGQUIT);
    ::_exit(128 + signal);
}

}  // namespace

Service::Service(ServiceOptions options) : _options(std::move(options)) {
    auto& postgres = test::PostgresServer::shared();
    _database = postgres.uri();
    std::ifstream pid_file(postgres.folder() / "data" / "postmaster.pid");
    // The first line of postmaster.pid is the server's process id. If the file can't be opened,
    // the pid stays 0 and the signal handler sends nothing.
    pid_file >> _postmaster;
    postmaster_to_stop = _postmaster;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::signal(signal, stop_postgres_and_exit);
}

Service::~Service() {
    stop(_haproxy);
    for (auto& node : _nodes) stop(node.pid);
    stop(_redis);
}

void Service::start_rest() {
    if (_options.bus) start_redis();
    // Redis already answers by now, so the nodes find the bus they are given on their command
    // line.
    for (std::size_t i = 0; i < static_cast<std::size_t>(_options.nodes); ++i) start_node(i);
    if (_options.haproxy) start_haproxy();
}

void Service::start_redis() {
    const fs::path config = _options.dir / "redis.conf";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // redis-server reads it. Saving to disk is turned off, and staying in the foreground keeps the
    // spawned pid that of the server itself.
    std::ofstream(config) << "bind 127.0.0.1\nport " << REDIS_PORT << "\ndir " << _options.dir.string()
                          << "\nsave \"\"\nappendonly no\ndaemonize no\n";
    const fs::path log = _options.dir / "redis.log";
    _redis = spawn({"redis-server", config.string()}, log);
    await_start("redis-server", _redis, log, [] { return answers(REDIS_PORT, "PING\r\n"); });
}

void Service::start_node(std::size_t index) {
    const auto& pki = test::TestPki::shared();
    Node node;
    node.name = "n" + std::to_string(index + 1);
    // Names count from 1 and ports from the base: index 0 is n1 on 18761, index 2 is n3 on 18763.
    node.port = static_cast<unsigned short>(FIRST_NODE_PORT + index);
    node.log = _options.dir / (node.name + ".log");
    std::vector<std::string> args = {
        _options.server_exe, "--local", "--listen",        "127.0.0.1:" + std::to_string(node.port),
        "--database",        _database, "--trusted-proxy", "127.0.0.1"};
    if (_options.threads > 0) args.insert(args.end(), {"--threads", std::to_string(_options.threads)});
    if (_options.bus)
        args.insert(args.end(), {"--bus", "redis://127.0.0.1:" + std::to_string(REDIS_PORT), "--node", node.name});
    node.pid = spawn(args, node.log,
                     {{"WVL_TLS_CERT", pki.server_ip.cert.string()},
                      {"WVL_TLS_KEY", pki.server_ip.key.string()},
                      {"WVL_AUTH_MODE", "accounts"}});
    const fs::path log = node.log;
    // Not the local mode's "listening on 127.0.0.1 only", which comes before the port is open.
    const std::string open_line = "listening on 127.0.0.1:" + std::to_string(node.port);
    await_start("warvel-server " + node.name, node.pid, log,
                [&] { return file_text(log).find(open_line) != std::string::npos; });
    // Added only once it listens. If the start fails, await_start has already ended the process
    // and thrown, so the list holds no half-started node.
    _nodes.push_back(node);
}

void Service::start_haproxy() {
    // The deployed file, less what needs the packaged service (chroot, user,
    // syslog, the run folder), with as many nodes as this run has.
    std::ifstream in(_options.haproxy_config);
    if (!in) throw std::runtime_error("no HAProxy configuration at " + _options.haproxy_config.string());
    std::ostringstream out;
    std::string line;
    // Counts the server lines, dropped ones included, so the loop after the copy knows where to go
    // on. Given three in the file, a run of two drops the third and adds none, while a run of five
    // adds node4 on 18764 and node5 on 18765.
    int servers = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        // A daemon would fork away from the spawned pid, and stop and the CPU figures would then
        // miss it.
        if (first == "chroot" || first == "user" || first == "group" || first == "daemon") continue;
        if (first == "log" && line.find("/dev/log") != std::string::npos) continue;
        if (first == "stats") line = "    stats socket " + (_options.dir / "haproxy.sock").string() + " mode 600";
        if (first == "bind") line = "    bind 127.0.0.1:" + std::to_string(FRONT_PORT);
        if (first == "server" && ++servers > _options.nodes) continue;
        out << line << '\n';
        // nbthread belongs to the global section, so it is written directly below that heading.
        if (first == "global" && _options.haproxy_threads > 0)
            out << "    nbthread " << _options.haproxy_threads << '\n';
    }
    if (servers == 0) throw std::runtime_error("the HAProxy configuration names no node");
    // The shipped configuration names three nodes and ends with them: a run
    // of more adds theirs under the same defaults.
    for (int n = servers + 1; n <= _options.nodes; ++n)
        out << "    server node" << n << " 127.0.0.1:" << FIRST_NODE_PORT + n - 1 << '\n';
    const fs::path config = _options.dir / "haproxy.cfg";
    std::ofstream(config) << out.str();
    const fs::path log = _options.dir / "haproxy.log";
    _haproxy = spawn({"haproxy", "-db", "-f", config.string()}, log);
    await_start("haproxy", _haproxy, log, [] { return answers(FRONT_PORT); });
}

void Service::kill_node(std::size_t index) {
    // An index out of range throws std::out_of_range. The entry stays in the list with pid 0, so
    // the other nodes keep their indexes and this one adds nothing to later sums.
    Node& node = _nodes.at(index);
    stop(node.pid, SIGKILL);
}

double Service::nodes_cpu() const {
    double sum = 0;
    for (const auto& node : _nodes) sum += process_tree_cpu(node.pid);
    return sum;
}

double Service::redis_cpu() const { return process_tree_cpu(_redis); }
double Service::postgres_cpu() const { return process_tree_cpu(_postmaster); }
double Service::haproxy_cpu() const { return process_tree_cpu(_haproxy); }

double Service::nodes_mib() const {
    double sum = 0;
    for (const auto& node : _nodes) sum += resident_mib(node.pid);
    return sum;
}

}  // namespace wvl::bench
