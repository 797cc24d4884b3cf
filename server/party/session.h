#pragma once

// A connection's session: the code that runs on the connection's own network
// thread (TLS, reading its lines, answering and pacing heartbeats), as in
// asio's chat server. What touches parties or sessions goes to the book
// through its posting interface, paced and bounded here per connection.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "server/party/address_caps.h"
#include "server/party/book.h"
#include "server/party/pacing.h"
#include "server/party/peer_connection.h"
#include "server/party/server_log.h"
#include "server/party/server_options.h"

namespace wvl::party {

class Session {
public:
    Session(std::shared_ptr<PeerConnection> connection, AddressCaps::Admit admitted, Book& book,
            const ServerOptions& options, ServerStats& stats, ServerLog& log);

    // Serves the connection until it ends, the book's side included.
    asio::awaitable<void> serve();

private:
    // The view holds until the connection's next read.
    asio::awaitable<std::optional<std::string_view>> read_line();
    // A signed-in connection's line.
    void handle(std::string_view line);
    // Heartbeats past the pace get no pong and change nothing.
    bool heartbeat_in_pace();
    // The same for roster requests.
    bool roster_in_pace();
    void ask_roster();
    void leave();
    template <class Write>
    void send_with(Write&& write);

    std::shared_ptr<PeerConnection> _connection;
    AddressCaps::Admit _admitted;
    Book& _book;
    const ServerOptions& _options;
    ServerStats& _stats;
    ServerLog& _log;

    RateGate _heartbeat_gate;
    std::uint64_t _heartbeats_dropped = 0;
    Millis _heartbeats_logged_at = 0;
    RateGate _roster_gate;
    std::uint64_t _rosters_dropped = 0;
    Millis _rosters_logged_at = 0;
    // Roster requests not yet answered: the book holds at most one job per
    // connection for them, however many there are.
    std::shared_ptr<std::atomic<std::uint32_t>> _rosters_asked = std::make_shared<std::atomic<std::uint32_t>>(0);
    // A `leave` went to the book; the connection is in the lobby from then on.
    bool _left = false;
};

}  // namespace wvl::party
