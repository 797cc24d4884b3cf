#pragma once

// One connection to the party server: plain TCP or TLS, line reading with a
// size limit, and one serialised writer so two messages never interleave.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "link/transport.h"
#include "protocol/wire.h"

namespace wvl {

class Connection {
public:
    explicit Connection(const asio::any_io_executor& executor);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Resolves, connects and (with settings) completes the TLS handshake.
    // Never throws: returns empty text on success, else the failure's text.
    // Every TLS check is set up before any socket opens, so a setting that
    // cannot be applied (an empty host, an unknown lowest version, a
    // trust-anchor file without certificates) fails without contacting anyone.
    asio::awaitable<std::string> open(std::string host, int port, std::optional<ClientTlsSettings> tls);

    // Hands one whole line to the connection and waits until it is taken
    // (flow control). Waits its turn behind a write in progress. A write once
    // begun is not interrupted by cancellation, so no half line is left on
    // the wire. Throws LinkError when the connection is broken.
    asio::awaitable<void> write_line(std::string line);

    // The next line without its line feed. Throws EndOfStream when the peer
    // closed the stream and LinkError on any other failure or an oversized line.
    asio::awaitable<std::string> read_line();

    // Closes the socket at once: every read and write in progress fails
    // with operation_aborted. The one way to end a write that a peer which
    // stopped reading holds for ever. Never throws.
    void abort();

    // Ends TLS (bounded by `shutdown_limit`) and closes the socket; never throws.
    asio::awaitable<void> close(std::chrono::steady_clock::duration shutdown_limit);

private:
    asio::ip::tcp::socket& tcp();

    asio::any_io_executor _executor;
    asio::ip::tcp::socket _plain;
    std::unique_ptr<asio::ssl::context> _context;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> _tls;
    bool _handshake_done = false;
    bool _read_failed = false;  // end of stream or a read error seen
    bool _aborted = false;
    bool _writing = false;
    asio::steady_timer _write_turn;  // woken whenever a write ends
    LineReader _reader;
    std::array<char, 16384> _chunk{};
};

// Writes one message in the wire format: a single write, then the wait for
// flow control. A broken connection reaches the caller as LinkError.
asio::awaitable<void> send_json(Connection& writer, const Json& payload);

}  // namespace wvl
