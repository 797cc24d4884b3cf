#pragma once

// A small HTTP/1.1 endpoint for the operator's scraper: GET /metrics answers
// the page the server writes at that moment, in the Prometheus text format;
// anything else gets its error status. Every connection is closed after one
// answer. A request is at most 8 KiB and must arrive and be answered within
// its deadline (5 s), after which its connection is closed; and at most
// 16 connections are open at once (more are closed at accept), so bad
// clients cost it little and the party server nothing.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace wvl::party {

class MetricsEndpoint {
public:
    using Page = std::function<std::string()>;
    using Note = std::function<void(const std::string&)>;

    // Binds and listens on `endpoint`; throws std::system_error when taken.
    MetricsEndpoint(asio::io_context& io, const asio::ip::tcp::endpoint& endpoint, Page page, Note note,
                    std::chrono::milliseconds deadline = std::chrono::seconds(5));
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    int port() const;
    // Starts accepting on the io_context's thread.
    void start();
    void stop();

    static constexpr std::size_t MAX_REQUEST_BYTES = 8192;
    static constexpr std::size_t MAX_CONNECTIONS = 16;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// The answer to one request head (everything up to the blank line): the
// status line, headers and body, ready to write. Exposed for tests.
std::string metrics_response(std::string_view head, const MetricsEndpoint::Page& page);

}  // namespace wvl::party
