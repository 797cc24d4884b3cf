#include "server/party/listener.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>

#include "protocol/async_helpers.h"

namespace wvl::party {

using asio::ip::tcp;

namespace {
// Beyond this many, records are made as connections come.
constexpr std::size_t MAX_RESERVED_SOCKET_RECORDS = 20000;
}  // namespace

Listener::Listener(std::vector<asio::io_context*> contexts, Note note)
    : _contexts(std::move(contexts)), _acceptor(*_contexts.front()), _note(std::move(note)) {}

void Listener::open(const tcp::endpoint& endpoint, std::size_t expected) {
    _acceptor.open(endpoint.protocol());
    _acceptor.set_option(tcp::acceptor::reuse_address(true));
    _acceptor.bind(endpoint);
    _acceptor.listen(asio::socket_base::max_listen_connections);
    // asio keeps the record it makes for each socket, for reuse, and never
    // frees it. Made together now, the records for a burst of connections sit
    // side by side instead of scattered between the connections' own memory,
    // where they would keep the heap from shrinking once the burst is gone.
    const std::size_t records = std::min(expected, MAX_RESERVED_SOCKET_RECORDS);
    std::vector<tcp::socket> reserved;
    reserved.reserve(records);
    for (std::size_t i = 0; i < records; ++i) {
        std::error_code error;
        // Each thread's context keeps its own records; connections go round the threads.
        reserved.emplace_back(*_contexts[i % _contexts.size()]);
        if (reserved.back().open(tcp::v4(), error); error) break;
    }
}

int Listener::port() const {
    std::error_code ignored;
    return _acceptor.local_endpoint(ignored).port();
}

asio::awaitable<void> Listener::run(Accepted accepted) {
    for (;;) {
        // Round the threads: each connection stays on the one it was given.
        const std::size_t thread = _next++ % _contexts.size();
        asio::io_context& context = *_contexts[thread];
        tcp::endpoint remote;
        auto [error, socket] = co_await _acceptor.async_accept(context, remote, use_tuple);
        if (error == asio::error::operation_aborted || !_acceptor.is_open()) co_return;
        if (error) {
            // Out of descriptors or similar: breathe instead of spinning.
            _note("accept failed: " + error.message());
            co_await asio::steady_timer(_acceptor.get_executor(), std::chrono::milliseconds(100)).async_wait(use_tuple);
            continue;
        }
        accepted(thread, context, std::move(socket), remote);
    }
}

void Listener::close() {
    std::error_code ignored;
    _acceptor.close(ignored);
}

}  // namespace wvl::party
