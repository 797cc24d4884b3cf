#pragma once

// The book as a session sees it: the one owner of parties and sessions,
// reached from a connection's own thread only through these calls. Each
// posts its work to the book's thread (or, for the awaitable ones, runs it
// there) and returns; none blocks the caller. PartyBook keeps the book in
// this process; another kind of book may keep it elsewhere.

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "server/party/address_caps.h"
#include "server/party/party_rules.h"
#include "server/party/peer_connection.h"

namespace wvl::party {

class Book {
public:
    using Connection = std::shared_ptr<PeerConnection>;
    virtual ~Book() = default;

    // Signs the connection in with its first line: whether it signed in.
    virtual asio::awaitable<bool> sign_in(Connection connection, std::string line, AddressCaps::Admit admitted) = 0;
    // A heartbeat's figures, already paced by the session.
    virtual void heartbeat(SessionId session, const MemberFigures& figures) = 0;
    // Answers the roster requests counted in `asked` (the session's count,
    // which the book takes back to zero): at most one job per connection
    // waits at the book for them.
    virtual void roster(Connection connection, std::shared_ptr<std::atomic<std::uint32_t>> asked) = 0;
    // The member gives up its seat.
    virtual void leave(SessionId session) = 0;
    // The connection has ended: the book forgets it.
    virtual asio::awaitable<void> closed(Connection connection, AddressCaps::Admit admitted) = 0;
};

}  // namespace wvl::party
