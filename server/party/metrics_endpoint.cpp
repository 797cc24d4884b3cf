/*
 * Serves a text page over HTTP from coroutines on one io_context. The constructor binds and
 * listens, start() spawns the accept loop, and each connection let in gets a coroutine that reads
 * one request head, has metrics_response turn it into a whole reply, writes that and closes. The
 * shared State outlives the endpoint object while a running coroutine holds it. Its connection
 * count is a plain integer, so the io_context must be run by one thread.
 */
#include "server/party/metrics_endpoint.h"

#include <asio/co_spawn.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "protocol/async_helpers.h"

namespace wvl::party {

using asio::ip::tcp;

namespace {

std::string answer(std::string_view status, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 ";
    out += status;
    out += "\r\nContent-Type: ";
    out += type;
    out += "\r\nContent-Length: " + std::to_string(body.size());
    out += "\r\nConnection: close\r\n\r\n";
    out += body;
    return out;
}

// The body is the status without its code: substr(4) turns "404 Not Found" into "Not Found", which
// with the line feed makes a Content-Length of 10.
std::string plain(std::string_view status) {
    return answer(status, "text/plain; charset=utf-8", std::string(status.substr(4)) + "\n");
}

}  // namespace

std::string metrics_response(std::string_view head, const MetricsEndpoint::Page& page) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    // "METHOD TARGET VERSION", single spaces, as HTTP/1.1 writes it.
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return plain("400 Bad Request");
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, second - first - 1);
    const std::string_view version = line.substr(second + 1);
    if (version != "HTTP/1.1" && version != "HTTP/1.0") return plain("400 Bad Request");
    // The target is judged before the method, so a POST to another path gets 404 and a POST to
    // /metrics gets 405. A query is accepted and ignored, while "/metricsx" is refused.
    if (target != "/metrics" && !target.starts_with("/metrics?")) return plain("404 Not Found");
    if (method != "GET" && method != "HEAD") return plain("405 Method Not Allowed");
    std::string response = answer("200 OK", "text/plain; version=0.0.4; charset=utf-8", page());
    // HEAD gets the GET's headers, Content-Length included, so the page is still built and then
    // cut off after the blank line.
    if (method == "HEAD") response.resize(response.find("\r\n\r\n") + 4);
    return response;
}

struct MetricsEndpoint::State : std::enable_shared_from_this<State> {
    State(asio::io_context& io, Page p, Note n, std::chrono::milliseconds limit)
        : io(io), acceptor(io), page(std::move(p)), note(std::move(n)), limit(limit) {}

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (error) {
                note("metrics: accept failed: " + error.message());
                asio::steady_timer pause(io, std::chrono::milliseconds(100));
                co_await pause.async_wait(use_tuple);
                continue;
            }
            if (open >= MAX_CONNECTIONS) {
                std::error_code ignored;
                socket.close(ignored);
                continue;
            }
            ++open;
            // The completion handler also runs when serve throws, for instance out of page(), so
            // the slot is given back either way.
            asio::co_spawn(io, serve(std::move(socket)), [self](const std::exception_ptr&) { --self->open; });
        }
    }

    asio::awaitable<void> serve(tcp::socket accepted) {
        auto self = shared_from_this();
        // The deadline's handler may run after this frame is gone (a
        // completion and the timer in the same pass): it holds the socket
        // only weakly, never the frame's address.
        auto socket = std::make_shared<tcp::socket>(std::move(accepted));
        asio::steady_timer deadline(io, limit);
        // One timer covers both reading and writing: closing the socket makes the pending
        // operation end with an error, and serve then runs on to its end. A cancelled wait arrives
        // with an error set and closes nothing.
        deadline.async_wait([held = std::weak_ptr<tcp::socket>(socket)](std::error_code error) {
            std::error_code ignored;
            if (auto open_socket = held.lock(); open_socket && !error) open_socket->close(ignored);
        });
        asio::streambuf request(MAX_REQUEST_BYTES);
        // A full buffer without a blank line ends the read with not_found, answered 431 below;
        // other errors, the deadline's close among them, leave the response empty and nothing is
        // written.
        auto [error, size] = co_await asio::async_read_until(*socket, request, "\r\n\r\n", use_tuple);
        std::string response;
        if (!error) {
            std::string head(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + size);
            response = metrics_response(head, page);
        } else if (error == asio::error::not_found) {
            response = plain("431 Request Header Fields Too Large");
        }
        if (!response.empty() && socket->is_open())
            co_await asio::async_write(*socket, asio::buffer(response), use_tuple);
        deadline.cancel();
        std::error_code ignored;
        socket->shutdown(tcp::socket::shutdown_both, ignored);
        socket->close(ignored);
    }

    asio::io_context& io;
    tcp::acceptor acceptor;
    Page page;
    Note note;
    std::chrono::milliseconds limit;  // for one request, from accept to the answer written
    std::size_t open = 0;
};

MetricsEndpoint::MetricsEndpoint(asio::io_context& io, const tcp::endpoint& endpoint, Page page, Note note,
                                 std::chrono::milliseconds deadline)
    : _state(std::make_shared<State>(io, std::move(page), std::move(note), deadline)) {
    auto& acceptor = _state->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
}

MetricsEndpoint::~MetricsEndpoint() { stop(); }

int MetricsEndpoint::port() const {
    std::error_code ignored;
    return _state->acceptor.local_endpoint(ignored).port();
}

void MetricsEndpoint::start() {
    asio::co_spawn(_state->io, _state->accept_loop(), [](const std::exception_ptr&) {});
}

// Closing the acceptor ends the accept loop; connections already being served finish on their own
// or at their deadline.
void MetricsEndpoint::stop() {
    std::error_code ignored;
    _state->acceptor.close(ignored);
}

}  // namespace wvl::party
