// A connection's two background tasks on its own thread: the writer, which
// drains the send queue one write at a time, and the watchdog, which closes
// a connection past one of its limits.

#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>

#include "protocol/async_helpers.h"
#include "server/party/peer_connection.h"

namespace wvl::party {

using asio::ip::tcp;

namespace {

// A burst's buffer is not kept beyond this.
constexpr std::size_t KEPT_BUFFER_BYTES = 64 * 1024;

}  // namespace

asio::awaitable<void> PeerConnection::writer() {
    auto self = shared_from_this();
    while (!_closed) {
        std::unique_lock lock(_mutex);
        if (_out.empty()) {
            if (_closing) {
                lock.unlock();
                // Everything is written: end our half so the client reads the
                // last line and then the end of the stream; the watchdog
                // closes the rest after the linger time.
                std::error_code ignored;
                lowest().shutdown(tcp::socket::shutdown_send, ignored);
                co_return;
            }
            _writer_idle = true;
            lock.unlock();
            _wake.expires_at(asio::steady_timer::time_point::max());
            co_await _wake.async_wait(use_tuple);
            continue;
        }
        // Everything queued so far goes out in one write.
        std::swap(_out, _writing);
        _writing_bytes = _writing.size();
        lock.unlock();
        _write_started = Clock::now();
        std::error_code error;
        if (_tls) std::tie(error, std::ignore) = co_await asio::async_write(*_tls, asio::buffer(_writing), use_tuple);
        else std::tie(error, std::ignore) = co_await asio::async_write(_socket, asio::buffer(_writing), use_tuple);
        _write_started.reset();
        _writing.clear();
        {
            std::lock_guard done(_mutex);
            _writing_bytes = 0;
        }
        // A burst's buffer is not kept for the connection's whole life.
        if (_writing.capacity() > KEPT_BUFFER_BYTES) std::string().swap(_writing);
        if (error) {
            shut("write: " + error.message());
            co_return;
        }
    }
}

asio::awaitable<void> PeerConnection::watchdog() {
    auto self = shared_from_this();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!_closed) {
        timer.expires_after(_limits.watch_period);
        co_await timer.async_wait(use_tuple);
        if (_closed) break;
        const auto now = Clock::now();
        std::unique_lock lock(_mutex);
        const auto closing_since = _closing_since;
        const bool closing = _closing, signed_in = _signed_in, held = _held_since.has_value();
        const auto opened = _opened;
        const auto quiet_since = std::max(_last_read, _signed_in_at);
        lock.unlock();
        if (closing_since && now - *closing_since > _limits.linger) shut("");
        else if (_write_started && now - *_write_started > _limits.write_stall)
            shut("write stalled: client not reading");
        else if (!signed_in && !closing && !held && now - opened > _limits.first_line) shut("no sign-in in time");
        else if (signed_in && !closing && now - quiet_since > _limits.silence) shut("silent for too long");
        // A line dripped a byte at a time would keep the connection for hours.
        else if (signed_in && !closing && _line_started && now - *_line_started > _limits.line_time)
            shut("line not finished in time");
    }
}

}  // namespace wvl::party
