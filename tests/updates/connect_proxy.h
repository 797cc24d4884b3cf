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

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The "host:port" of each CONNECT received so far.
    std::vector<std::string> targets() const;

private:
    void accept_loop();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> sessions_;
    std::vector<std::string> targets_;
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
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace wvl::test
