#include "server/party/peer_connection.h"

#include <asio/co_spawn.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "protocol/async_helpers.h"
#include "protocol/link_error.h"
#include "server/proxy/proxy_trust.h"

namespace wvl::party {

using asio::ip::tcp;

namespace {

// Completion of the connection's own background tasks: they catch their own
// failures, so nothing is lost here.
struct Ignore {
    void operator()(const std::exception_ptr& /*error*/) const noexcept {}
};

constexpr std::size_t FIRST_CHUNK = 512;
constexpr std::size_t MAX_CHUNK = 4096;

}  // namespace

PeerConnection::PeerConnection(asio::io_context& context, tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                               std::uint64_t id, ConnectionLimits limits, std::string peer)
    : _executor(context.get_executor()),
      _socket(std::move(socket)),
      _tls_context(std::move(tls)),
      _id(id),
      _limits(limits),
      _wake(_socket.get_executor()) {
    std::error_code ec;
    auto endpoint = _socket.remote_endpoint(ec);
    _peer = !peer.empty() ? std::move(peer) : ec ? std::string("?") : endpoint.address().to_string();
    _accepted = _opened = _last_read = Clock::now();
}

bool PeerConnection::tls_holds_input() {
    if (!_tls) return false;
    SSL* ssl = _tls->native_handle();
    return SSL_has_pending(ssl) || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0;
}

tcp::socket& PeerConnection::lowest() { return _tls ? _tls->next_layer() : _socket; }

asio::awaitable<std::string> PeerConnection::open() {
    auto self = shared_from_this();
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, writer(), Ignore{});
    asio::co_spawn(executor, watchdog(), Ignore{});
    if (!_tls_context && !_refuse_proxy_header) co_return std::string();
    // An idle connection costs only its socket until the client speaks.
    if (auto [waited] = co_await _socket.async_wait(tcp::socket::wait_read, use_tuple); waited || _closed) {
        shut(waited ? "TLS: " + waited.message() : std::string());
        co_return waited ? waited.message() : std::string("closed before the handshake");
    }
    // A client that left without a word needs no TLS state to be closed.
    char probe;
    std::error_code peeked;
    if (_socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, peeked) == 0 || peeked) {
        shut("");
        co_return std::string("closed before the handshake");
    }
    // A client speaks TLS or a wire line, never the header's first byte:
    // only a balancer sends one, and this peer is not trusted as such.
    if (_refuse_proxy_header) {
        if (auto gate = proxy::decide(false, std::string_view(&probe, 1)); gate.action == proxy::GateAction::refuse) {
            _proxy_header_refused = true;
            shut(gate.reason);
            co_return gate.reason;
        }
    }
    if (!_tls_context) co_return std::string();
    _tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(_socket), *_tls_context);
    auto [error] = co_await _tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (error) {
        shut("TLS: " + error.message());
        co_return error.message();
    }
    co_return std::string();
}

asio::awaitable<std::optional<std::string_view>> PeerConnection::read_line() {
    auto self = shared_from_this();
    for (;;) {
        if (auto line = _reader.next_view()) {
            if (line->size() > _line_cap) throw LinkError("line over the cap");
            // Back to a small buffer once a long line has passed.
            if (_chunk.size() > FIRST_CHUNK && _reader.buffered() == 0) std::vector<char>(FIRST_CHUNK).swap(_chunk);
            // What is left began with the read that brought it.
            if (_reader.buffered() == 0) _line_started.reset();
            else _line_started = _last_read;
            co_return line;
        }
        if (_reader.buffered() > _line_cap) throw LinkError("line over the cap");
        if (_closed) co_return std::nullopt;
        if (_chunk.empty()) _chunk.resize(FIRST_CHUNK);
        std::error_code error;
        std::size_t count = 0;
        // A read started on an idle socket first tries it and fails with
        // "would block": waiting for the socket to be readable saves that
        // system call on every line, unless TLS already holds bytes.
        if (!tls_holds_input()) {
            auto [waited] = co_await lowest().async_wait(tcp::socket::wait_read, use_tuple);
            if (waited && !_closed) {
                shut(waited.message());
                co_return std::nullopt;
            }
            if (_closed) co_return std::nullopt;
        }
        if (_tls) std::tie(error, count) = co_await _tls->async_read_some(asio::buffer(_chunk), use_tuple);
        else std::tie(error, count) = co_await _socket.async_read_some(asio::buffer(_chunk), use_tuple);
        if (error) {
            bool ended = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
            shut(ended ? "" : error.message());
            co_return std::nullopt;
        }
        _last_read = Clock::now();
        _reader.feed(std::string_view(_chunk.data(), count));
        if (!_line_started) _line_started = _last_read;
        if (count == _chunk.size() && _chunk.size() < MAX_CHUNK) _chunk.resize(_chunk.size() * 2);
    }
}

PeerConnection::Sent PeerConnection::send(const Json& message) {
    return send_with([&](std::string& out) { out += encode_message(message); });
}

PeerConnection::Sent PeerConnection::queued(std::size_t before, std::unique_lock<std::mutex>& lock) {
    const std::size_t pending = _out.size() + _writing_bytes;
    if (pending > _limits.send_queue_bytes) {
        _out.resize(before);
        // Nothing more is queued while the close reaches its own thread.
        _closing = true;
        lock.unlock();
        close("send queue over " + std::to_string(_limits.send_queue_bytes) + " bytes: client not reading");
        return Sent::over_bound;
    }
    const bool wake = std::exchange(_writer_idle, false);
    lock.unlock();
    if (wake) wake_writer();
    return Sent::queued;
}

void PeerConnection::wake_writer() {
    on_own_thread([this] { _wake.cancel(); });
}

void PeerConnection::send_and_close(const Json& message) {
    if (closing()) return;
    send(message);
    finish();
}

void PeerConnection::finish() {
    {
        std::lock_guard lock(_mutex);
        if (_closing || _closed) return;
        _closing = true;
        _closing_since = Clock::now();
        _writer_idle = false;
    }
    wake_writer();
}

void PeerConnection::close(std::string reason) {
    on_own_thread([this, reason = std::move(reason)]() mutable { shut(std::move(reason)); });
}

void PeerConnection::hold_deadline(bool held) {
    std::lock_guard lock(_mutex);
    if (held && !_held_since) {
        _held_since = Clock::now();
    } else if (!held && _held_since) {
        _opened += Clock::now() - *_held_since;
        _held_since.reset();
    }
}

void PeerConnection::shut(std::string reason) {
    {
        std::lock_guard lock(_mutex);
        if (_closed) return;
        _closed = true;
        if (_close_reason.empty()) _close_reason = std::move(reason);
    }
    _gone->store(true);
    std::error_code ignored;
    // Closing the socket is the one thing that fails a write already begun.
    lowest().close(ignored);
    _wake.cancel();
}

}  // namespace wvl::party
