#pragma once

// The party server's threads and their io_contexts: the book's, run by the
// caller of run(), which serves no connection, and the network threads, each
// on a thread of its own serving its share of the connections. Each thread's
// loop lag is measured by a timer of its own, which also shows that the
// thread still runs.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wvl::party {

// A network thread's io_context. Work pending on one thread may belong to
// another (a sign-in awaited from a connection's thread), so at the end every
// context drops its pending work while all of them still exist.
class NetworkContext : public asio::io_context {
public:
    NetworkContext() : asio::io_context(1) {}
    void drop_pending() { shutdown(); }
};

class NetworkThreads {
public:
    using Note = std::function<void(const std::string&)>;

    // The book's thread and `count` network threads (at least one).
    NetworkThreads(int count, Note note);
    ~NetworkThreads();
    NetworkThreads(const NetworkThreads&) = delete;
    NetworkThreads& operator=(const NetworkThreads&) = delete;

    // Thread 0, where the book lives.
    NetworkContext& book() { return *_contexts.front(); }
    // The threads, the book's included.
    std::size_t size() const { return _contexts.size(); }
    NetworkContext& context(std::size_t thread) { return *_contexts[thread]; }
    // The network threads' contexts (threads 1 on), which serve the connections.
    std::vector<asio::io_context*> network_contexts() const;

    // Starts the lag timers and the other threads, then runs the book's
    // context on the calling thread until stop_book(); the other threads are
    // stopped and joined before it returns.
    void run();
    // Thread-safe: run() returns soon.
    void stop_book() { book().stop(); }
    // Stops the threads other than the book's and waits for them.
    void stop_others();
    // Drops the work still pending on every context; after the threads end.
    void drop_pending();

    // How late the thread last ran its timer, in seconds.
    double lag(std::size_t thread) const { return _lags[thread].load(); }
    // Every thread has run its timer (due every half second) within
    // `within`: none is wedged. True before run() has started them.
    bool all_alive(std::chrono::milliseconds within) const;

private:
    // Runs a context until it is stopped: a job that throws is logged and
    // the loop goes on, so no one client's job ends a thread or the server.
    void run_context(NetworkContext& context);
    asio::awaitable<void> lag_loop(std::size_t thread);

    std::vector<std::unique_ptr<NetworkContext>> _contexts;
    std::vector<std::thread> _threads;
    std::unique_ptr<std::atomic<double>[]> _lags;
    // When each thread last ran its timer, in steady milliseconds.
    std::unique_ptr<std::atomic<std::int64_t>[]> _beats;
    Note _note;
};

}  // namespace wvl::party
