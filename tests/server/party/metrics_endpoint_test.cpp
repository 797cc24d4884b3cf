// The metrics endpoint alone, on its own loop: its deadline frees the places
// that clients which never finish a request would hold, and connections that
// end at the same moment as the deadline leave nothing behind.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "server/party/metrics_endpoint.h"

namespace wvl::party {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// An endpoint serving on a thread of its own.
class RunningEndpoint {
public:
    explicit RunningEndpoint(std::chrono::milliseconds deadline)
        : _guard(asio::make_work_guard(_io)),
          _endpoint(
              _io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), [] { return std::string("up 1\n"); },
              [](const std::string&) {}, deadline) {
        _endpoint.start();
        _thread = std::thread([this] { _io.run(); });
    }
    ~RunningEndpoint() {
        asio::post(_io, [this] { _endpoint.stop(); });
        _guard.reset();
        _io.stop();
        _thread.join();
    }
    tcp::endpoint there() const {
        return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(_endpoint.port()));
    }

private:
    asio::io_context _io;
    asio::executor_work_guard<asio::io_context::executor_type> _guard;
    MetricsEndpoint _endpoint;
    std::thread _thread;
};

// The whole answer to `request`, empty when the connection ends without one.
std::string ask(const tcp::endpoint& there, const std::string& request) {
    asio::io_context io;
    tcp::socket socket(io);
    std::error_code error;
    socket.connect(there, error);
    if (error) return {};
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
}

// True when the far end ends the connection within `limit`.
bool ended_within(tcp::socket& socket, asio::io_context& io, std::chrono::milliseconds limit) {
    char byte;
    bool ended = false;
    socket.async_read_some(asio::buffer(&byte, 1), [&](std::error_code error, std::size_t) {
        ended = error && error != asio::error::operation_aborted;
    });
    io.restart();
    io.run_for(limit);
    if (!io.stopped()) {
        std::error_code ignored;
        socket.cancel(ignored);
        io.restart();
        io.run();
    }
    return ended;
}

TEST(MetricsEndpoint, ARequestNotCompleteWithinItsDeadlineIsEndedAndFreesItsPlace) {
    RunningEndpoint endpoint(300ms);
    asio::io_context io;
    // As many half-sent requests as there are places, kept open by the clients.
    std::vector<std::unique_ptr<tcp::socket>> stalled;
    for (std::size_t i = 0; i < MetricsEndpoint::MAX_CONNECTIONS; ++i) {
        stalled.push_back(std::make_unique<tcp::socket>(io));
        stalled.back()->connect(endpoint.there());
        asio::write(*stalled.back(), asio::buffer(std::string("GET /metr")));
    }
    for (auto& socket : stalled) EXPECT_TRUE(ended_within(*socket, io, 10s)) << "a stalled request was not ended";
    const std::string answer = ask(endpoint.there(), "GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("up 1\n")) << answer;
}

// The deadline's handler and the end of a connection land together again
// and again; the sanitizers' builds tell a handler that touches a
// connection already gone.
TEST(MetricsEndpoint, ConnectionsThatEndAsTheirDeadlineFallLeaveItServing) {
    RunningEndpoint endpoint(1ms);
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            asio::io_context io;
            for (int i = 0; i < 300; ++i) {
                tcp::socket socket(io);
                std::error_code error;
                socket.connect(endpoint.there(), error);
                if (error) continue;
                // Some leave after half a request, some after a whole one,
                // each about when its deadline falls.
                if ((i + t) % 2 == 0) asio::write(socket, asio::buffer(std::string("GET /me")), error);
                else asio::write(socket, asio::buffer(std::string("GET /metrics HTTP/1.1\r\n\r\n")), error);
                std::this_thread::sleep_for(std::chrono::microseconds(250 * (i % 8)));
                socket.close(error);
            }
        });
    }
    for (auto& client : clients) client.join();
    std::string answer;
    for (int i = 0; i < 200 && !answer.starts_with("HTTP/1.1 200 OK"); ++i) {
        answer = ask(endpoint.there(), "GET /metrics HTTP/1.1\r\n\r\n");
        if (!answer.starts_with("HTTP/1.1 200 OK")) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

}  // namespace
}  // namespace wvl::party
