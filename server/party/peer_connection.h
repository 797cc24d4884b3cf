#pragma once

// One client's connection as the party server sees it: plain TCP or TLS, a
// line reader with the protocol's size cap, and a bounded send queue drained
// by one writer so lines never interleave. Its reads, writes and limits run
// on the network thread it was given; the server's other threads may queue
// lines, finish or close it, and read its state (the public calls below are
// thread-safe; read_line, set_line_cap and open belong to its own thread).
// A client that stops reading, stalls a write or goes silent is closed here
// without touching any other connection.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "protocol/wire.h"

namespace wvl::party {

struct ConnectionLimits {
    std::chrono::milliseconds first_line{10000};   // TLS handshake and `auth` together
    std::chrono::milliseconds silence{15000};      // after sign-in, longest gap between two reads
    std::chrono::milliseconds line_time{15000};    // a line's first byte to its line feed
    std::chrono::milliseconds write_stall{10000};  // one write that does not finish by then
    std::chrono::milliseconds linger{2000};        // a closing connection's last lines
    // How often the limits above are checked: they are seconds long, and a
    // wake-up per connection is work done for every player.
    std::chrono::milliseconds watch_period{1000};
    std::size_t send_queue_bytes = 1 << 20;  // queued and not yet written
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
public:
    // `tls` is the certificate this connection keeps for its whole life; none
    // for plain TCP.
    // `socket` belongs to `context`, whose thread runs the connection.
    // `peer` is the client's address when a balancer relayed it; empty: the socket's peer.
    PeerConnection(asio::io_context& context, asio::ip::tcp::socket socket, std::shared_ptr<asio::ssl::context> tls,
                   std::uint64_t id, ConnectionLimits limits, std::string peer = {});

    std::uint64_t id() const { return _id; }
    const std::string& peer() const { return _peer; }

    // Starts the writer and the watchdog; with TLS also the handshake, once
    // the client has sent something (until then the connection holds no TLS
    // state). Returns the handshake's failure text, empty on success.
    asio::awaitable<std::string> open();
    // From now on open() refuses a connection whose first byte starts a PROXY
    // header: set where balancers are trusted and this peer is none of them.
    void refuse_proxy_header() { _refuse_proxy_header = true; }
    // open() failed for that reason rather than TLS.
    bool proxy_header_refused() const { return _proxy_header_refused; }
    // The next line without its line feed, or nothing when the connection has
    // ended; the view holds until the next call. Throws LinkError for a line
    // over the cap.
    asio::awaitable<std::optional<std::string_view>> read_line();
    // The longest line accepted from now on (MAX_LINE_BYTES at first).
    void set_line_cap(std::size_t bytes) { _line_cap = bytes; }
    std::size_t line_cap() const { return _line_cap; }

    // What became of a line handed to the connection: queued, ignored since
    // the connection was already closing, or over the queue bound (the
    // client is not reading, and the connection is closed). Told apart under
    // the lock, so a close from another thread is never taken for the bound.
    enum class Sent { queued, closing, over_bound };
    // Queues one message.
    Sent send(const Json& message);
    // The same for a line written by `write(std::string& out)` straight into
    // the connection's buffer (with its line feed): no allocation once the
    // buffer has grown to the connection's usual traffic.
    template <class Write>
    Sent send_with(Write&& write) {
        std::unique_lock lock(_mutex);
        if (_closing || _closed) return Sent::closing;
        const std::size_t before = _out.size();
        write(_out);
        return queued(before, lock);
    }
    // The last message: queued, written, then the connection is closed.
    void send_and_close(const Json& message);
    // No more sends: what is queued is written, then the connection closes.
    void finish();
    // Ends the connection now; pending reads and writes fail.
    void close(std::string reason = "closed by the server");

    bool closing() const {
        std::lock_guard lock(_mutex);
        return _closing || _closed;
    }
    // Set once the connection has closed; safe to read from any thread, so
    // queued work for a client that has gone can be skipped.
    std::shared_ptr<const std::atomic<bool>> gone_flag() const { return _gone; }
    bool closed() const { return _closed; }
    // Signed in: from now on the longer silence limit applies, counted from
    // now at the earliest (the sign-in itself may have taken a while).
    void signed_in() {
        std::lock_guard lock(_mutex);
        _signed_in = true;
        _signed_in_at = Clock::now();
    }
    // While held, the time to sign in does not run: a sign-in waiting for or
    // running its key derivation is bounded by the sign-in queue instead.
    // The wait for the first line's check is not held: it counts.
    void hold_deadline(bool held);
    std::chrono::steady_clock::time_point accepted() const { return _accepted; }
    // Why the connection ended, for the log ("" while open or when the peer left).
    std::string close_reason() const {
        std::lock_guard lock(_mutex);
        return _close_reason;
    }

private:
    asio::awaitable<void> writer();
    asio::awaitable<void> watchdog();
    void shut(std::string reason);
    asio::ip::tcp::socket& lowest();
    // TLS has bytes read from the socket that no line was made of yet.
    bool tls_holds_input();

    using Clock = std::chrono::steady_clock;
    asio::io_context::executor_type _executor;
    asio::ip::tcp::socket _socket;
    std::shared_ptr<asio::ssl::context> _tls_context;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> _tls;
    std::uint64_t _id;
    ConnectionLimits _limits;
    std::string _peer;
    bool _refuse_proxy_header = false;
    bool _proxy_header_refused = false;
    LineReader _reader;
    std::size_t _line_cap = MAX_LINE_BYTES;
    // Small while lines are short; grows (up to MAX_CHUNK) only while reads fill it.
    std::vector<char> _chunk;

    // Checks the bound after lines were appended to _out from `before` on,
    // and wakes the writer; unlocks.
    Sent queued(std::size_t before, std::unique_lock<std::mutex>& lock);
    // Runs `work` on the connection's own thread: now when called there.
    template <class Work>
    void on_own_thread(Work work) {
        if (_executor.running_in_this_thread()) work();
        else asio::post(_executor, [self = shared_from_this(), work = std::move(work)]() mutable { work(); });
    }
    void wake_writer();

    // Guards what other threads reach: the queued lines, the closing state,
    // the deadline's hold and the close reason.
    mutable std::mutex _mutex;

    // Lines queued since the last write began, and those being written: the
    // writer swaps them, so both keep their capacity.
    std::string _out;
    std::string _writing;
    std::size_t _writing_bytes = 0;  // _writing's size, for other threads
    bool _writer_idle = false;
    asio::steady_timer _wake;  // wakes the writer
    std::optional<Clock::time_point> _write_started;
    Clock::time_point _last_read;
    std::optional<Clock::time_point> _line_started;  // a line is in the reader, not yet complete
    Clock::time_point _opened;                       // moves on by the time the deadline was held
    Clock::time_point _accepted;
    std::optional<Clock::time_point> _held_since;
    std::optional<Clock::time_point> _closing_since;
    bool _signed_in = false;
    Clock::time_point _signed_in_at;
    bool _closing = false;  // no more sends; close once the queue is written
    std::atomic<bool> _closed{false};
    std::string _close_reason;
    std::shared_ptr<std::atomic<bool>> _gone = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace wvl::party
