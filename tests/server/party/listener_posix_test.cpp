// The game port's listener when the process is out of descriptors: the
// accept fails, is noted, and the listener goes on accepting once
// descriptors are free again.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "server/party/listener.h"

namespace wvl::party {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// Takes every free descriptor under a low soft limit; gives them back and
// the old limit when it ends.
class DescriptorsTaken {
public:
    DescriptorsTaken() {
        getrlimit(RLIMIT_NOFILE, &_old);
        rlimit low = _old;
        low.rlim_cur = std::min<rlim_t>(_old.rlim_cur, 4096);
        setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) _taken.push_back(fd);
    }
    ~DescriptorsTaken() {
        release();
        setrlimit(RLIMIT_NOFILE, &_old);
    }
    void release() {
        for (int fd : _taken) close(fd);
        _taken.clear();
    }
    std::size_t count() const { return _taken.size(); }

private:
    rlimit _old{};
    std::vector<int> _taken;
};

// Runs `io` until `done` holds or `limit` passes; whether it holds.
bool run_until(asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; !done() && std::chrono::steady_clock::now() < until;)
        io.run_for(10ms);
    return done();
}

TEST(Listener, KeepsAcceptingOnceDescriptorsFreeUpAfterAnAcceptFailed) {
    asio::io_context io;
    std::vector<std::string> notes;
    Listener listener({&io}, [&](const std::string& note) { notes.push_back(note); });
    listener.open(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), 0);
    std::vector<tcp::socket> served;
    bool ended = false;
    asio::co_spawn(io, listener.run([&](std::size_t, asio::io_context&, tcp::socket socket, const tcp::endpoint&) {
        served.push_back(std::move(socket));
    }),
                   [&](std::exception_ptr) { ended = true; });
    const tcp::endpoint there(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(listener.port()));

    // The clients' sockets are made while descriptors are free; the
    // connections complete in the kernel's backlog, waiting for an accept.
    tcp::socket first(io), second(io);
    first.open(tcp::v4());
    second.open(tcp::v4());
    {
        DescriptorsTaken taken;
        ASSERT_GT(taken.count(), 0u);
        first.connect(there);
        ASSERT_TRUE(run_until(
            io, [&] { return !notes.empty(); }, 5s))
            << "no accept failed";
        EXPECT_NE(notes.front().find("accept failed"), std::string::npos) << notes.front();
        EXPECT_TRUE(served.empty());
        // Still out of descriptors through a few more tries.
        io.run_for(300ms);
        EXPECT_TRUE(served.empty());
        EXPECT_FALSE(ended);
    }
    EXPECT_TRUE(run_until(
        io, [&] { return served.size() == 1; }, 5s))
        << "the waiting connection was not accepted";
    second.connect(there);
    EXPECT_TRUE(run_until(
        io, [&] { return served.size() == 2; }, 5s))
        << "the listener stopped accepting";
    EXPECT_FALSE(ended);
    listener.close();
    EXPECT_TRUE(run_until(
        io, [&] { return ended; }, 5s))
        << "its own close ends it";
}

}  // namespace
}  // namespace wvl::party
