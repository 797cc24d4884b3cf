/*
 * Runs a CONNECT proxy on threads: one accepts connections and starts a session thread for each,
 * which reads the request head, connects to the named port on loopback and relays bytes until an
 * end closes. The waiting loops poll in 50 ms steps so that they notice _stopping, which the
 * destructor sets before joining. ScopedEnv changes one environment variable and restores it on
 * destruction.
 */
#include "connect_proxy.h"
#include "core/platform/system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace wvl::test {

namespace {

bool send_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connect_local(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace

ConnectProxy::ConnectProxy() {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port lets the system choose a free port; getsockname then reads back which
    // one it was.
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(_listener, 16) != 0 || ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("proxy listen failed");
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    _stopping = true;
    // Joined first: after this no session can be added and the listener is no longer polled, so it
    // can be closed and _sessions walked without the lock.
    _acceptor.join();
    ::close(_listener);
    for (auto& session : _sessions) session.join();
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(_mutex);
    return _targets;
}

void ConnectProxy::accept_loop() {
    while (!_stopping) {
        pollfd waiting{_listener, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int client = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(_mutex);
        _sessions.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    // The request head: "CONNECT host:port HTTP/1.1" and headers.
    std::string head;
    char byte = 0;
    // One byte at a time, so that nothing past the blank line is taken from the socket: those
    // bytes belong to the tunnel.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        pollfd waiting{client, POLLIN, 0};
        if (_stopping || ::poll(&waiting, 1, 50) < 0) break;
        if (waiting.revents == 0) continue;
        if (::recv(client, &byte, 1, 0) != 1) break;
        head += byte;
    }
    int upstream = -1;
    if (head.starts_with("CONNECT ")) {
        // For "CONNECT example.com:443 HTTP/1.1" the second space is at index 23, so 23 - 8 = 15
        // characters are taken: "example.com:443".
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard lock(_mutex);
            _targets.push_back(target);
        }
        // Only the port after the last colon counts; the host is recorded but not looked up.
        upstream = connect_local(std::atoi(target.substr(target.rfind(':') + 1).c_str()));
    }
    const std::string answer = upstream >= 0
                                   ? "HTTP/1.1 200 Connection established\r\nProxy-Agent: warvel-test-proxy\r\n\r\n"
                                   : "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (send_all(client, answer.data(), answer.size()) && upstream >= 0) {
        char buffer[16384];
        bool open = true;
        while (open && !_stopping) {
            pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
            if (::poll(ends, 2, 50) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                if (ends[i].revents == 0) continue;
                const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
                // 1 - i is the opposite end. A close or error on either side ends the relay in
                // both directions.
                open = n > 0 && send_all(ends[1 - i].fd, buffer, static_cast<size_t>(n));
            }
        }
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : _name(name) {
    // Copied before the change, since setting the variable may invalidate getenv's pointer. _had
    // tells an empty old value from an unset one.
    if (const char* old = std::getenv(name)) {
        _had = true;
        _old = old;
    }
    if (value) wvl::platform::set_env(name, value);
    else wvl::platform::unset_env(name);
}

ScopedEnv::~ScopedEnv() {
    if (_had) wvl::platform::set_env(_name.c_str(), _old);
    else wvl::platform::unset_env(_name.c_str());
}

}  // namespace wvl::test
