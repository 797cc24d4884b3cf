#pragma once

// One node's view of the service's parties (node_parties.cpp), and its
// link to the others (node_service.cpp).
//
// The node keeps in memory only what is its own: its members' heartbeats,
// figures and lag, decided here as on one server. Every change the party
// hears is made in the ledger first (PostgreSQL), which gives it the
// party's next version; the node then applies it, and the nodes of the
// other members get it over the bus. Each node keeps a mirror of each party
// it has members in and applies changes strictly in version order: an older
// one is dropped, and a gap (a message Redis lost, a reconnect) is filled
// from the ledger's kept news. So each member hears each piece of news once
// and in order, whichever node made it.
//
// Roster figures of members elsewhere come over the bus every half second, in
// one message per node they go to. A node holds a lease in Redis; the seats
// of an incarnation whose lease is gone are taken over (quiet) by the
// ledger, once however many nodes see it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>

#include "server/bus/bus.h"
#include "server/bus/lease.h"
#include "server/cluster/party_ledger.h"
#include "server/party/cluster_parties.h"
#include "server/party/metrics_text.h"

namespace wvl::cluster {

using party::Millis;
using party::MemberFigures;

class NodeParties : public party::ClusterParties {
public:
    NodeParties(party::ClusterSetup setup, std::shared_ptr<store::Source> books, std::string node,
                bus::BusAddress address);
    ~NodeParties() override;

    // Subscribes and takes the lease; false when Redis did not answer in time.
    bool join_service(std::chrono::milliseconds within);

    asio::awaitable<std::optional<PartyDetails>> enter(SessionId session, Identity who, PartyRequest request) override;
    void signed_in(SessionId session, const std::string& account_id, std::int64_t max_sessions) override;
    void heartbeat(SessionId session, const MemberFigures& figures) override;
    bool append_roster_line(SessionId session, std::string& out) const override;
    void leave(SessionId session) override;
    void detach(SessionId session) override;
    void tick() override;
    void stop() override;
    std::size_t party_count() const override { return _mirrors.size(); }
    std::size_t attached_sessions() const override;
    std::string metrics_text() const override;

private:
    // A member this node serves.
    struct Local {
        std::string party_id;
        std::string key;
        std::string name;
        bool attached = true;  // its connection is open
        bool online = true;
        Millis last_heard = 0;
        Millis online_since = 0;
        MemberFigures figures;
        party::LagWatch lag;              // decided here, as on one server
        std::int64_t seated_version = 0;  // the party's version when it took its seat
    };
    struct AccountSession {
        std::string account_id;
        std::int64_t signed_in_ms = 0;  // wall clock: of two sign-ins, the newer stays
    };
    struct Remote {
        MemberFigures figures;
        Millis heard_at = 0;      // here, when the figures came
        Millis last_seen_ms = 0;  // as its node said then
        std::int64_t uptime_s = 0;
    };
    struct Mirror {
        LedgerParty party;
        std::map<std::int64_t, LedgerChange> waiting;  // ahead of a gap
        bool fetching = false;
        std::unordered_map<std::string, Remote> remote;  // by member key
        std::set<SessionId> locals;                      // its members on this node
    };

    SeatHolder me(SessionId session) const { return SeatHolder{_holder, session}; }
    Millis now() const;
    static std::int64_t wall_ms();
    bool is_local(const LedgerSeat& seat) const;

    // Ledger work on the database's thread, its changes then made here. Work
    // that failed (PostgreSQL away) is tried again each second, in order,
    // for two minutes, so the news is late rather than lost.
    using LedgerWork = std::function<std::vector<LedgerChange>(PartyLedger&)>;
    void in_ledger(LedgerWork work, std::optional<Millis> failed_since = std::nullopt);
    struct Retry {
        LedgerWork work;
        Millis failed_since = 0;
    };
    std::vector<Retry> _retries;
    // A change this node made: applied here and sent to the other nodes it concerns.
    void made(LedgerChange change, const std::optional<SeatHolder>& replaced = std::nullopt);
    // A change from anywhere, applied in version order.
    void arrive(LedgerChange change, bool from_ledger);
    void apply(Mirror& mirror, LedgerChange change);
    void fetch(const std::string& party_id);
    void report(SessionId session, Local& local, Report what);
    void settle_lag(SessionId session, Local& local, Millis at);
    void drop_local(SessionId session, const Json& message);

    // node_service.cpp
    void subscribe();
    void on_message(const bus::BusMessage& message);
    void publish_change(const LedgerChange& change, const std::optional<SeatHolder>& replaced);
    void send_figures();
    void take_figures(const bus::BusMessage& message);
    void janitor();
    void take_over_dead(std::vector<std::string> holders);
    void new_incarnation();
    std::unique_ptr<bus::Lease> make_lease();
    void acquire_lease();
    // The ledger no longer has this incarnation's seats: another node took
    // them over while this one was away (stopped, cut off). Every client goes.
    void taken_over();
    void every(asio::steady_timer& timer, std::chrono::milliseconds period, void (NodeParties::*job)());

    party::ClusterSetup _setup;
    party::PartySettings _settings;
    std::shared_ptr<PartyLedger> _ledger;
    std::chrono::steady_clock::time_point _start = std::chrono::steady_clock::now();
    std::string _node;    // the operator's name for the node
    std::string _holder;  // node#incarnation
    asio::io_context _bus_io;
    asio::executor_work_guard<asio::io_context::executor_type> _bus_work{_bus_io.get_executor()};
    std::thread _bus_thread;
    std::unique_ptr<bus::Bus> _bus;
    // Since when the bus is up without a break; none while it is down. Nodes
    // are taken over only after a while of it, so that after Redis restarts
    // every live node has taken its lease again first.
    std::optional<std::chrono::steady_clock::time_point> _bus_up_since;
    bool _acquiring = false;
    bool _held_once = false;  // this incarnation has held its lease
    std::unique_ptr<bus::Lease> _lease;
    bus::Bus::SubscriptionId _own = 0;
    bus::Bus::SubscriptionId _accounts = 0;
    std::unordered_map<SessionId, Local> _locals;
    std::unordered_map<SessionId, AccountSession> _account_sessions;  // accounts of one session
    std::unordered_map<std::string, Mirror> _mirrors;
    std::unordered_map<std::string, std::vector<Millis>> _requests;  // identity -> recent party requests
    asio::steady_timer _figures_timer;
    asio::steady_timer _janitor_timer;
    bool _janitor_busy = false;
    // Members served when the lease last lapsed here, until the books say
    // whether the others took this incarnation over meanwhile.
    std::optional<std::size_t> _lapsed_with;
    Millis _janitor_started = 0;
    int _unheld_passes = 0;  // janitor passes in a row that found none of this incarnation's seats held
    bool _stopped = false;
    std::uint64_t _janitor_runs = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);

    // Figures for the metrics page.
    std::uint64_t _news_in = 0, _news_out = 0, _dropped_old = 0, _gaps = 0, _took_over = 0;
    party::Histogram _db_round_trip{{0.5, 1, 2, 5, 10, 25, 50, 100, 250, 1000}};
};

}  // namespace wvl::cluster
