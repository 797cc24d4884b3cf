#pragma once

// A small HTTP CONNECT proxy on 127.0.0.1, as a corporate network puts in
// front of HTTPS: it answers "200 Connection established" with a header of
// its own, then relays bytes both ways. Every target is reached on 127.0.0.1.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wvl::test {

class ConnectProxy {
public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(_port); }
    // The "host:port" of each CONNECT received so far.
    std::vector<std::string> targets() const;

private:
    void accept_loop();
    void serve(int client);

    int _listener = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::vector<std::thread> _sessions;
    std::vector<std::string> _targets;
};

// Sets an environment variable for the life of the object (unsets it when
// `value` is null) and puts the old value back afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    bool _had = false;
    std::string _old;
};

}  // namespace wvl::test
