// The party server's network threads on their own: a job that throws, and a
// thread that stops running.

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "server/party/network_threads.h"

namespace wvl::party {
namespace {

using namespace std::chrono_literals;

// Runs the threads from a runner thread, because run() holds its caller until they are stopped,
// and collects what they note for the tests to read.
class NetworkThreadsTest : public ::testing::Test {
protected:
    void start() {
        _runner = std::thread([this] { _threads.run(); });
    }
    void TearDown() override {
        // The stop has to come before the join, which waits for run() to return. A runner left
        // unjoined would end the whole process when destroyed.
        _threads.stop_book();
        if (_runner.joinable()) _runner.join();
    }
    // Gives a copy taken under the lock, since the threads may add notes while a test looks at
    // them.
    std::vector<std::string> notes() {
        std::lock_guard lock(_mutex);
        return _notes;
    }
    template <class Done>
    static bool within(std::chrono::milliseconds limit, Done done) {
        const auto until = std::chrono::steady_clock::now() + limit;
        // The condition is tested before the clock, so one that comes true during the last sleep
        // still counts.
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Declared before _threads, whose callback uses the mutex and the notes, so both outlive it.
    std::mutex _mutex;
    std::vector<std::string> _notes;
    NetworkThreads _threads{3, [this](const std::string& what) {
                                std::lock_guard lock(_mutex);
                                _notes.push_back(what);
                            }};
    std::thread _runner;
};

TEST_F(NetworkThreadsTest, AJobThatThrowsIsLoggedAndEveryThreadGoesOn) {
    start();
    std::atomic<int> ran{0};
    // Each context gets a job that throws and then one that counts. The count reaches the number
    // of threads only if every context runs on after the exception.
    for (std::size_t t = 0; t < _threads.size(); ++t) {
        asio::post(_threads.context(t), [] { throw std::runtime_error("boom"); });
        asio::post(_threads.context(t), [&ran] { ++ran; });
    }
    const int threads = static_cast<int>(_threads.size());
    ASSERT_EQ(threads, 4) << "the book's and three network threads";
    ASSERT_TRUE(within(5s, [&] { return ran == threads; })) << ran << " of " << threads << " threads ran on";
    const auto lines = notes();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "job failed: boom"), threads);
}

TEST_F(NetworkThreadsTest, AWedgedThreadIsNotAliveUntilItRunsAgain) {
    start();
    EXPECT_TRUE(_threads.all_alive(1000ms));
    std::promise<void> release;
    // Holds thread 2 inside a single job until the promise is set, so nothing else posted to it
    // can run.
    asio::post(_threads.context(2), [wait = release.get_future().share()] { wait.wait(); });
    std::this_thread::sleep_for(1600ms);
    EXPECT_FALSE(_threads.all_alive(1000ms)) << "thread 2 has run nothing for 1.6 s";
    release.set_value();
    EXPECT_TRUE(within(3s, [&] { return _threads.all_alive(1000ms); }));
}

}  // namespace
}  // namespace wvl::party
