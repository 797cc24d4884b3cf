#pragma once

// The book kept in this process (its loops in book_loops.cpp): the one owner of parties (PartyRules), of
// the signed-in sessions and of every open connection, on the book's thread
// alone. It seats what the sign-ins let in, delivers what the rules say,
// closes and forgets connections, logs the members' news, and runs the
// presence, access and housekeeping loops. Parties outlive a restart in the
// party database when the server has one.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/party/account_sessions.h"
#include "server/party/admission.h"
#include "server/party/book.h"
#include "server/party/cluster_parties.h"
#include "server/party/demo_crew.h"
#include "server/party/journal_writer.h"
#include "server/party/news_log.h"
#include "server/party/party_database.h"
#include "server/party/party_rules.h"
#include "server/party/server_log.h"
#include "server/party/server_metrics.h"
#include "server/party/server_options.h"
#include "server/party/sign_ins.h"

namespace wvl::party {

class PartyBook : public Book {
public:
    // `io` is the book's thread's context; `database` the one thread that
    // writes the party journal, in the order of the changes.
    PartyBook(asio::io_context& io, asio::thread_pool& database, const ServerOptions& options,
              std::shared_ptr<accounts::AccountStore> store, ServerStats& stats, ServerMetrics& metrics,
              Admission& admission, SignIns& sign_ins, ServerLog& log);

    asio::awaitable<bool> sign_in(Connection connection, std::string line, AddressCaps::Admit admitted) override;
    void heartbeat(SessionId session, const MemberFigures& figures) override;
    void roster(Connection connection, std::shared_ptr<std::atomic<std::uint32_t>> asked) override;
    void leave(SessionId session) override;
    asio::awaitable<void> closed(Connection connection, AddressCaps::Admit admitted) override;

    // A connection just admitted, kept until it has closed.
    void track(const Connection& connection) { _live[connection->id()] = connection; }
    // Starts the presence, access and housekeeping loops.
    void start();
    // Lets every connection write what it has queued and close, after
    // `stop_taking` has closed the ports, then stops the book's context
    // (within shutdown_limit).
    asio::awaitable<void> wind_down(std::function<void()> stop_taking);
    bool stopping() const { return _stopping; }

    // The book's part of the metrics page.
    void fill(MetricsFigures& figures) const;

private:
    void restore_parties(asio::thread_pool& database);
    void deliver(SessionId session, const Json& message);
    void send(PeerConnection& connection, const Json& message);
    void send_roster(PeerConnection& connection);
    // Seats a connection whose first line held, and answers `ready`.
    bool seat(const Connection& connection, const SignedIn& who, AddressCaps::Admit admitted);
    // The rest once the party has taken it in.
    bool seated(const Connection& connection, const SignedIn& who, AddressCaps::Admit admitted,
                const std::optional<PartyDetails>& party);
    asio::awaitable<bool> run_sign_in(Connection connection, std::string line, AddressCaps::Admit admitted);
    asio::awaitable<void> run_closed(Connection connection, AddressCaps::Admit admitted);
    // Applies the heartbeats and answers the roster requests the network
    // threads have gathered since the last time.
    void apply_gathered();
    // Takes a session out of its party and the book; whether it had signed in.
    bool forget(SessionId id);

    // Once a second: the caps' report when due, and the heap's free memory
    // back to the system after a burst of connections has gone.
    asio::awaitable<void> housekeeping_loop();
    asio::awaitable<void> presence_loop();
    // Ends sessions whose account was disabled or whose password was reset
    // since they signed in.
    asio::awaitable<void> access_loop();

    asio::io_context& _io;
    const ServerOptions& _options;
    std::shared_ptr<accounts::AccountStore> _store;
    ServerStats& _stats;
    ServerMetrics& _metrics;
    Admission& _admission;
    SignIns& _sign_ins;
    ServerLog& _log;
    PartyRules _rules;
    // One node of several: the service's parties instead of _rules.
    std::unique_ptr<ClusterParties> _cluster;
    std::unique_ptr<PartyDatabase> _saved_parties;
    std::unique_ptr<JournalWriter> _journal;
    std::unique_ptr<DemoCrew> _crew;
    // Every open connection, signed in or not, for a clean shutdown.
    std::unordered_map<SessionId, Connection> _live;
    bool _stopping = false;
    AccountSessions _sessions;
    NewsLog _news;
    std::uint64_t _closed_since_trim = 0;
    // Heartbeats and roster requests from every network thread, in arrival
    // order, waiting for one job at the book to deal with them all: one post
    // per batch, not per line, however many connections send at once.
    struct Gathered {
        std::vector<std::pair<SessionId, MemberFigures>> beats;
        std::vector<std::pair<Connection, std::shared_ptr<std::atomic<std::uint32_t>>>> rosters;
    };
    std::mutex _gathered_mutex;
    Gathered _gathered;
    bool _gathered_posted = false;
    Gathered _applying;  // the book's thread's own
    // While lines keep coming, the next batch is taken on this tick rather
    // than on a wake-up of the book's thread per line.
    asio::steady_timer _gathered_tick{_io};
    // Queues the job that applies what was gathered, unless one waits; unlocks.
    void post_gathered(std::unique_lock<std::mutex>& lock);
};

}  // namespace wvl::party
