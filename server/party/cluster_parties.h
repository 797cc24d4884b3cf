#pragma once

// The parties of a service of several nodes, as the book of one node sees
// them: the same calls it makes of PartyRules, with the seat itself given
// by the shared books (so entering is awaited), and the news and roster
// figures of members on other nodes coming over the bus. Everything runs
// on the book's thread. Built only where the bus is (make_cluster_parties
// refuses elsewhere).

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/party/party_rules.h"
#include "server/party/server_options.h"

namespace wvl::party {

class ClusterParties {
public:
    virtual ~ClusterParties() = default;

    // Seats a signed-in session where its request asks; throws PartyError.
    virtual asio::awaitable<std::optional<PartyDetails>> enter(SessionId session, Identity who,
                                                               PartyRequest request) = 0;
    // The session signed in to an account that holds `max_sessions`: with
    // one, its older sessions on other nodes give way.
    virtual void signed_in(SessionId session, const std::string& account_id, std::int64_t max_sessions) = 0;
    virtual void heartbeat(SessionId session, const MemberFigures& figures) = 0;
    // False (nothing appended) in the lobby.
    virtual bool append_roster_line(SessionId session, std::string& out) const = 0;
    virtual void leave(SessionId session) = 0;
    // The connection ended without `leave`.
    virtual void detach(SessionId session) = 0;
    // The presence pass, a few times a second.
    virtual void tick() = 0;
    // Gives the node's lease back so that the others take its seats over at once.
    virtual void stop() = 0;

    virtual std::size_t party_count() const = 0;
    virtual std::size_t attached_sessions() const = 0;
    // The node's part of the metrics page, in the page's text format.
    virtual std::string metrics_text() const = 0;
};

struct ClusterSetup {
    asio::io_context& book;
    asio::thread_pool& database;
    const ServerOptions& options;
    // What a session is told (news, `replaced`), on the book's thread.
    std::function<void(SessionId, const Json&)> sink;
    // Closes a session whose seat is no longer this node's (it was taken
    // over): the client comes back and is seated again.
    std::function<void(SessionId)> close;
    // Each piece of news this node made, once.
    std::function<void(const PartyDetails&, const Json&)> news;
    // The node's lease lapsed: every client must go (they come back
    // elsewhere); the parties start again under a new incarnation.
    std::function<void()> lapsed;
    std::function<void(const std::string&)> log;
};

// Joins the service and holds the node's lease before it returns (within a
// few seconds, else it throws). Throws ValidationError where the build has
// no bus.
std::unique_ptr<ClusterParties> make_cluster_parties(ClusterSetup setup);

}  // namespace wvl::party
