#include "core/platform/instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace wvl::platform {
namespace {

// Longest request or answer line; anything longer is not ours.
constexpr std::size_t MAX_LINE = 1024;

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    ~Fd() {
        if (_fd >= 0) ::close(_fd);
    }
    Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

bool fill_address(const std::string& name, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (name.empty() || name.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, name.data(), name.size());
    return true;
}

// A peer of another user is never talked to, in either direction.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == getuid();
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, events, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// One line up to '\n' (not included); nothing on time-out, end or a line too long.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string line;
    char c = 0;
    while (line.size() <= MAX_LINE) {
        if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t got = ::recv(fd, &c, 1, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        if (c == '\n') return line;
        line += c;
    }
    return std::nullopt;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

Fd connect_to(const std::string& name) {
    sockaddr_un address;
    if (!fill_address(name, address)) return Fd();
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return Fd();
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Fd();
    return fd;
}

class PosixChannel final : public InstanceChannel {
public:
    PosixChannel(std::string name, Fd listener, Fd wake_read, Fd wake_write, Handler handler)
        : _name(std::move(name)),
          _listener(std::move(listener)),
          _wake_read(std::move(wake_read)),
          _wake_write(std::move(wake_write)),
          _handler(std::move(handler)) {
        _thread = std::thread([this] { serve(); });
    }
    ~PosixChannel() override {
        const char stop = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(_wake_write.get(), &stop, 1);
        _thread.join();
        ::unlink(_name.c_str());
    }

private:
    void serve() {
        for (;;) {
            pollfd waiting[2] = {{_listener.get(), POLLIN, 0}, {_wake_read.get(), POLLIN, 0}};
            if (::poll(waiting, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (waiting[1].revents) return;
            Fd peer(::accept4(_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0 || !same_user(peer.get())) continue;
            // A peer that sends nothing holds the channel two seconds at most.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            if (auto request = read_line(peer.get(), deadline)) write_all(peer.get(), _handler(*request) + "\n");
        }
    }

    std::string _name;
    Fd _listener, _wake_read, _wake_write;
    Handler _handler;
    std::thread _thread;
};

}  // namespace

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

std::string instance_channel_name(std::string_view suffix) {
    // The runtime folder is the user's own (0700); the temporary folder is
    // shared, so there the name carries the user's id.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && runtime[0] == '/' ? runtime : "/tmp";
    std::string name = folder + "/warvel-" + std::to_string(getuid());
    if (!suffix.empty()) name += "-" + std::string(suffix);
    return name + ".sock";
}

InstanceChannel::Result InstanceChannel::listen(const std::string& name, Handler handler) {
    sockaddr_un address;
    if (!fill_address(name, address)) return {Claim::failed, nullptr, "nome do canal longo demais: " + name};
    for (int attempt = 0; attempt < 2; ++attempt) {
        Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (listener.get() < 0) return {Claim::failed, nullptr, std::strerror(errno)};
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            ::chmod(name.c_str(), 0600);
            if (::listen(listener.get(), 8) != 0) {
                const int error = errno;
                ::unlink(name.c_str());
                return {Claim::failed, nullptr, std::strerror(error)};
            }
            int wake[2];
            if (::pipe2(wake, O_CLOEXEC) != 0) {
                const int error = errno;
                ::unlink(name.c_str());
                return {Claim::failed, nullptr, std::strerror(error)};
            }
            return {
                Claim::listening,
                std::make_unique<PosixChannel>(name, std::move(listener), Fd(wake[0]), Fd(wake[1]), std::move(handler)),
                {}};
        }
        if (errno != EADDRINUSE) return {Claim::failed, nullptr, std::strerror(errno)};
        // Someone has the name: a live client of ours answers the connection;
        // a socket file nobody listens on is one a client left behind.
        Fd other = connect_to(name);
        if (other.get() >= 0) {
            if (same_user(other.get())) return {Claim::taken, nullptr, {}};
            return {Claim::failed, nullptr, "o canal " + name + " pertence a outro usuário"};
        }
        struct stat info {};
        if (::lstat(name.c_str(), &info) == 0 && (!S_ISSOCK(info.st_mode) || info.st_uid != getuid()))
            return {Claim::failed, nullptr, "o canal " + name + " pertence a outro usuário"};
        ::unlink(name.c_str());
    }
    return {Claim::failed, nullptr, "o canal " + name + " não pôde ser criado"};
}

std::optional<std::string> ask_instance(const std::string& name, std::string_view request,
                                        std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Fd fd = connect_to(name);
    if (fd.get() < 0 || !same_user(fd.get())) return std::nullopt;
    if (!write_all(fd.get(), std::string(request) + "\n")) return std::nullopt;
    return read_line(fd.get(), deadline);
}

}  // namespace wvl::platform
