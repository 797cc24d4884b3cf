/*
 * Runs a redis-server as a child process and lets tests stop, freeze and restart it. start()
 * writes a config into the temporary folder, spawns the program and polls the socket until a PING
 * is answered; stop() ends and reaps the child. Both go by _pid, where zero means no child, so a
 * stop followed by a start brings the server back at the same address.
 */
#include "tests/server/bus/redis_fixture.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <thread>

#include "core/platform/posix_process.h"

namespace wvl::test {
namespace {

// True once the socket answers a PING (a refusal for want of a password counts).
bool answers(const std::filesystem::path& socket_path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    bool up = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // Bounds the read, so a server that accepts but stays silent costs one second a try and
        // start() can still reach its limit.
        timeval wait{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        const char ping[] = "PING\r\n";
        char reply[64] = {};
        if (::write(fd, ping, sizeof ping - 1) == sizeof ping - 1 && ::read(fd, reply, sizeof reply - 1) > 0)
            up = reply[0] == '+' || std::strncmp(reply, "-NOAUTH", 7) == 0;
    }
    ::close(fd);
    return up;
}

}  // namespace

RedisServer::RedisServer(std::string password) : _password(std::move(password)) { start(); }

RedisServer::~RedisServer() { stop(); }

bus::BusAddress RedisServer::address() const {
    bus::BusAddress address;
    address.socket = _dir / "redis.sock";
    return address;
}

std::string RedisServer::log() const { return read_bytes(_dir / "redis.log"); }

void RedisServer::start() {
    std::string config =
        "port 0\n"
        "unixsocket " +
        (_dir / "redis.sock").string() +
        "\n"
        "unixsocketperm 700\n"
        "dir " +
        _dir.path().string() +
        "\n"
        "logfile " +
        (_dir / "redis.log").string() +
        "\n"
        "daemonize no\n"
        "save \"\"\n"
        "appendonly no\n";
    if (!_password.empty()) config += "requirepass \"" + _password + "\"\n";
    write_bytes(_dir / "redis.conf", config);
    platform::SpawnOptions options;
    options.search_path = true;
    const auto spawned = platform::spawn_child({"redis-server", (_dir / "redis.conf").string()}, -1, -1, options);
    if (spawned.error) throw std::runtime_error("redis-server did not start: " + *spawned.error);
    _pid = spawned.pid;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!answers(_dir / "redis.sock")) {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended, which
        // also reaps it; the pid must not be signalled after that.
        const bool ended = ::waitpid(_pid, &status, WNOHANG) == _pid;
        if (ended || std::chrono::steady_clock::now() > limit) {
            if (!ended) {
                ::kill(_pid, SIGKILL);
                // Reaped before the throw: when the constructor called start(), no destructor will
                // run to do it.
                platform::wait_child(_pid);
            }
            _pid = 0;
            throw std::runtime_error("redis-server did not come up; its log:\n" + log());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void RedisServer::stop() {
    // A zero pid would make kill() signal the test's own process group. SIGCONT goes out before
    // SIGTERM because a paused server would not handle it and the wait would hang.
    if (_pid == 0) return;
    ::kill(_pid, SIGCONT);
    ::kill(_pid, SIGTERM);
    platform::wait_child(_pid);
    _pid = 0;
}

void RedisServer::pause() { ::kill(_pid, SIGSTOP); }

void RedisServer::resume() { ::kill(_pid, SIGCONT); }

RedisServer& shared_redis() {
    static RedisServer server;
    return server;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds passes even with a zero
    // limit.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace wvl::test
