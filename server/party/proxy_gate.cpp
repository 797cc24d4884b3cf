#include "server/party/proxy_gate.h"

#include <asio/steady_timer.hpp>

#include <algorithm>
#include <string>

#include "protocol/async_helpers.h"

namespace wvl::party {

using asio::ip::tcp;

asio::awaitable<proxy::GateDecision> read_proxy_gate(tcp::socket& socket, std::chrono::milliseconds within) {
    // Past the bound the read is cancelled; the timer's handler touches the
    // socket only when it fires, never after this frame is gone.
    bool expired = false;
    asio::steady_timer timer(socket.get_executor());
    timer.expires_after(within);
    timer.async_wait([&socket, &expired](const std::error_code& error) {
        if (error) return;
        expired = true;
        std::error_code ignored;
        socket.cancel(ignored);
    });
    std::string bytes;
    for (;;) {
        proxy::GateDecision decision = proxy::decide(true, bytes);
        if (decision.action != proxy::GateAction::wait) co_return decision;
        // The reader says how long the header is once its fixed part is in;
        // reading no further leaves the client's own bytes in the socket.
        const proxy::ProxyHeader header = proxy::read_proxy_header(bytes);
        const std::size_t wanted = std::max(bytes.empty() ? proxy::PROXY_V2_FIXED_SIZE : header.size, bytes.size() + 1);
        const std::size_t have = bytes.size();
        bytes.resize(std::min(wanted, proxy::PROXY_V2_MAX_SIZE));
        auto [error, read] =
            co_await socket.async_read_some(asio::buffer(bytes.data() + have, bytes.size() - have), use_tuple);
        bytes.resize(have + read);
        if (expired) {
            decision.action = proxy::GateAction::refuse;
            decision.reason = "PROXY header not whole within " + std::to_string(within.count()) + " ms";
            co_return decision;
        }
        if (error) {
            decision.action = proxy::GateAction::refuse;
            decision.reason = "closed before a whole PROXY header: " + error.message();
            co_return decision;
        }
    }
}

}  // namespace wvl::party
