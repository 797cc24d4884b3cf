/*
 * Carries commands and replies over one socket with two coroutines: run() reads, and write_loop()
 * sends what send() and send_push() have queued in _outbox. Replies are matched to commands by
 * order alone, through the handlers in _waiting. A link goes through open(), then run() beside the
 * senders, then close(), which read and write failures also lead to. The flags and queues have no
 * lock, so everything must run on the strand.
 */
#include "server/bus/redis_link.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <array>

#include "protocol/async_helpers.h"

namespace wvl::bus {

RedisLink::RedisLink(const Strand& strand) : _strand(strand), _socket(strand) {}

// Unlike run(), this does not hold the link itself, so the caller must keep it alive until this
// returns.
asio::awaitable<void> RedisLink::open(const BusAddress& address) {
    std::vector<asio::generic::stream_protocol::endpoint> endpoints;
    if (address.is_socket()) {
        endpoints.emplace_back(asio::local::stream_protocol::endpoint(address.socket.string()));
    } else {
        asio::ip::tcp::resolver resolver(_strand);
        auto [error, results] = co_await resolver.async_resolve(address.host, std::to_string(address.port), use_tuple);
        if (error) throw LinkError("cannot resolve " + address.host + ": " + error.message());
        for (const auto& entry : results) endpoints.emplace_back(entry.endpoint());
    }
    std::string last = "no address";
    for (const auto& endpoint : endpoints) {
        // close() before or while connecting: the owner gave up (a deadline, a stop).
        if (_closed) throw LinkError(_reason);
        // A failed attempt can leave the socket open with that endpoint's protocol; closing it
        // lets async_connect open a fresh one, so an IPv4 address can follow an IPv6 one.
        std::error_code ignored;
        _socket.close(ignored);
        auto [error] = co_await _socket.async_connect(endpoint, use_tuple);
        if (_closed) throw LinkError(_reason);
        if (!error) {
            if (!address.is_socket()) _socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            _open = true;
            co_return;
        }
        last = error.message();
    }
    throw LinkError("cannot connect to " + describe(address) + ": " + last);
}

asio::awaitable<void> RedisLink::run(PushHandler push) {
    auto self = shared_from_this();
    RespReader reader;
    std::array<char, 16384> buffer;
    std::string reason;
    try {
        while (_open) {
            auto [error, size] = co_await _socket.async_read_some(asio::buffer(buffer), use_tuple);
            // Checked before the error, so a close() from elsewhere is reported with its own
            // reason and not as an aborted read.
            if (!_open) break;
            if (error) {
                reason = error == asio::error::eof ? "Redis closed the connection" : "read failed: " + error.message();
                break;
            }
            reader.feed(std::string_view(buffer.data(), size));
            // A handler may close the link: what follows is not read.
            while (_open) {
                auto reply = reader.next();
                if (!reply) break;
                // The oldest waiting handler takes the reply. It is popped before it is called,
                // because it may send or close and so change the queue.
                if (!_waiting.empty()) {
                    ReplyHandler done = std::move(_waiting.front());
                    _waiting.pop_front();
                    if (done) done(Outcome{{}, std::move(*reply)});
                } else if (push) {
                    push(std::move(*reply));
                }
            }
        }
    } catch (const RespError& e) {
        reason = e.what();
    }
    if (reason.empty()) reason = _reason.empty() ? "closed" : _reason;
    close(reason);
    throw LinkError(reason);
}

void RedisLink::send(const std::vector<std::string>& args, ReplyHandler done) {
    if (!_open) {
        if (done) done(Outcome{_reason.empty() ? "not connected" : _reason, {}});
        return;
    }
    _outbox += format_command(args);
    _waiting.push_back(std::move(done));
    if (!_writing) {
        _writing = true;
        asio::co_spawn(_strand, write_loop(), [](const std::exception_ptr&) {});
    }
}

void RedisLink::send_push(const std::vector<std::string>& args) {
    if (!_open) return;
    _outbox += format_command(args);
    if (!_writing) {
        _writing = true;
        asio::co_spawn(_strand, write_loop(), [](const std::exception_ptr&) {});
    }
}

asio::awaitable<void> RedisLink::write_loop() {
    auto self = shared_from_this();
    while (_open && !_outbox.empty()) {
        // _sending must stay untouched while the write is under way, so commands queued meanwhile
        // gather in _outbox: three sent during one write go out together in the next.
        _sending.clear();
        _sending.swap(_outbox);
        auto [error, written] = co_await asio::async_write(_socket, asio::buffer(_sending), use_tuple);
        if (error) {
            // The reader sees the closed socket and fails what waits.
            close("write failed: " + error.message());
            break;
        }
    }
    _writing = false;
}

asio::awaitable<RespReply> RedisLink::call(std::vector<std::string> args) {
    // A timer that never fires on its own: the reply's handler wakes it.
    auto wake = std::make_shared<asio::steady_timer>(_strand, asio::steady_timer::time_point::max());
    auto outcome = std::make_shared<Outcome>();
    auto done = std::make_shared<bool>(false);
    send(args, [wake, outcome, done](Outcome result) {
        *outcome = std::move(result);
        *done = true;
        wake->cancel();
    });
    // On a link that is not open, send() has already run the handler, and its cancel() came before
    // any wait: waiting now would never end.
    if (!*done) co_await wake->async_wait(use_tuple);
    if (!*done) throw LinkError("closed");
    if (!outcome->error.empty()) throw LinkError(outcome->error);
    co_return std::move(outcome->reply);
}

void RedisLink::close(const std::string& reason) {
    // The first reason stays: run() and write_loop() may call this again after a close, and theirs
    // must not replace it.
    if (!_closed) _reason = reason;
    _closed = true;
    _open = false;
    std::error_code ignored;
    _socket.close(ignored);
    fail_waiting(_reason);
}

void RedisLink::fail_waiting(const std::string& reason) {
    std::deque<ReplyHandler> waiting;
    // Swapped out first, since a handler may call send() or close(): the link is already marked
    // closed, so a new command fails at once and never joins this list.
    waiting.swap(_waiting);
    _outbox.clear();
    for (ReplyHandler& done : waiting)
        if (done) done(Outcome{reason, {}});
}

}  // namespace wvl::bus
