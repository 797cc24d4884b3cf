// NodeParties: the bus between the nodes, the node's lease, and the janitor
// that takes over dead nodes' seats and lets time pass on the parties.

#include <asio/post.hpp>

#include <unistd.h>

#include <future>

#include "core/validation_error.h"
#include "server/bus/envelope.h"
#include "server/cluster/figures_lines.h"
#include "server/cluster/node_parties.h"
#include "server/store.h"
#include "server/store_schema.h"

namespace wvl::cluster {

namespace {

// The client asks for a roster every 0.5 s: remote figures are never older than that plus the bus.
constexpr std::chrono::milliseconds FIGURES_EVERY{500};
constexpr std::chrono::milliseconds JANITOR_EVERY{1000};
// A pass still marked busy after this long is given up, and the next tick starts a new one beside
// whatever is left of it.
constexpr std::chrono::milliseconds JANITOR_STUCK{5000};
// Redis up this long before anyone is taken over: after Redis restarts,
// every live node is back within its longest pause between tries (5 s)
// and has renewed its lease a second later.
constexpr std::chrono::seconds BUS_SETTLED{10};
constexpr std::int64_t NEWS_KEPT_MS = 10 * 60 * 1000;
const std::string ACCOUNTS_CHANNEL = "wvl:accounts";
const std::string LEASE_PREFIX = "wvl:lease:";

// A bucket bound as the page's `le` label: 0.25, 1, 250.
std::string decimal_text(double value) {
    // std::to_string writes six decimals, so 0.25 comes as "0.250000" and is cut to "0.25", while
    // 250 comes as "250.000000", is cut to "250." and then loses its point. The point also shields
    // the zeros of the whole part: 250 cannot shrink to 25.
    std::string text = std::to_string(value);
    text.erase(text.find_last_not_of('0') + 1);
    if (text.back() == '.') text.pop_back();
    return text;
}

// The channel belongs to an incarnation, not to a node name: news meant for an earlier run of the
// same node does not reach the later one.
std::string channel_of(const std::string& holder) { return "wvl:to:" + holder; }

// A fresh suffix at each start lets the others tell a restarted node from its former self, whose
// seats then have no lease behind them and can be taken over.
std::string incarnation() { return random_hex(4); }

}  // namespace

// The initialisers lean on the order of the fields in the class: _settings reads _setup, and
// _ledger reads _settings. Both timers run on _setup.book, the executor on which the parties'
// state is changed.
NodeParties::NodeParties(party::ClusterSetup setup, std::shared_ptr<store::Source> books, std::string node,
                         bus::BusAddress address)
    : _setup(std::move(setup)),
      _settings(_setup.options.party),
      _ledger(std::make_shared<PartyLedger>(std::move(books), _settings, &NodeParties::wall_ms)),
      _node(std::move(node)),
      _figures_timer(_setup.book),
      _janitor_timer(_setup.book) {
    // The work guard keeps run() from returning while the bus has nothing to do, so the thread
    // lives until the destructor stops it.
    _bus_thread = std::thread([this] { _bus_io.run(); });
    bus::BusOptions options;
    options.node = _node;
    options.note = [log = _setup.log](std::string_view line) { log(std::string(line)); };
    // The bus's callbacks hop to _setup.book, where the janitor reads _bus_up_since. Each handler
    // holds its own copy of _alive, so the flag can still be read after the node is gone.
    options.reconnected = [this, alive = _alive] {
        asio::post(_setup.book, [this, alive] {
            if (*alive) _bus_up_since = std::chrono::steady_clock::now();
        });
    };
    // While this is empty nobody is taken over, and the next reconnect starts the BUS_SETTLED wait
    // from zero.
    options.lost = [this, alive = _alive] {
        asio::post(_setup.book, [this, alive] {
            if (*alive) _bus_up_since.reset();
        });
    };
    _bus = std::make_unique<bus::Bus>(_bus_io.get_executor(), std::move(address), std::move(options));
}

NodeParties::~NodeParties() {
    *_alive = false;
    // The flag above goes first, so that handlers still queued on the book return without touching
    // members. The lease goes before the bus because it was built on a reference to it, and the
    // thread must be joined before its std::thread is destroyed, or the process would terminate.
    _lease.reset();
    _bus.reset();
    _bus_work.reset();
    _bus_io.stop();
    if (_bus_thread.joinable()) _bus_thread.join();
}

// Blocks the calling thread until the lease is held or the deadline passes. The lease comes before
// the subscriptions and the timers, so a false return leaves none of those running.
bool NodeParties::join_service(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    _holder = _node + "#" + incarnation();
    _lease = make_lease();
    // The bus connects in the background: a first refusal is tried again.
    for (;;) {
        // Shared with the callback, because an answer may come after this wait has given up and
        // must still find a promise to set.
        auto held = std::make_shared<std::promise<bool>>();
        auto answer = held->get_future();
        _lease->acquire([held](bool acquired, const std::string&) { held->set_value(acquired); });
        // get() is reached when the answer is ready, so it cannot block past the deadline. A
        // refusal is ready too, but false, and leads to another try after 100 ms.
        if (answer.wait_until(deadline) == std::future_status::ready && answer.get()) break;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // A node that starts finds the others holding their leases already: only
    // a reconnect waits before taking anyone over.
    _bus_up_since = std::chrono::steady_clock::now() - BUS_SETTLED;
    subscribe();
    _accounts =
        _bus->subscribe(ACCOUNTS_CHANNEL, _setup.book.get_executor(), [this, alive = _alive](const bus::BusMessage& m) {
            if (*alive) on_message(m);
        });
    // Makes a later acquire_lease() log "holds its lease again" instead of "serving".
    _held_once = true;
    _setup.log("cluster: node " + _holder + " serving");
    every(_figures_timer, FIGURES_EVERY, &NodeParties::send_figures);
    every(_janitor_timer, JANITOR_EVERY, &NodeParties::janitor);
    return true;
}

// Listens on the channel of the current _holder, so _holder must be set first; new_incarnation()
// calls this again after changing it. Both callbacks run on _setup.book.
void NodeParties::subscribe() {
    _own = _bus->subscribe(
        channel_of(_holder), _setup.book.get_executor(),
        [this, alive = _alive](const bus::BusMessage& m) {
            if (*alive) on_message(m);
        },
        [this, alive = _alive] {
            // Messages may be missing: every mirror is read back.
            if (!*alive) return;
            // fetch() must not add or erase mirrors before it returns, since this loop is walking
            // the map.
            for (auto& [id, mirror] : _mirrors) fetch(id);
        });
}

// Runs a job again and again on a one-shot timer. The timer is armed anew after the job returns,
// so runs of one job do not overlap, and the period counts from the end of the last run. The timer
// is held by reference and must be a member of the node.
void NodeParties::every(asio::steady_timer& timer, std::chrono::milliseconds period, void (NodeParties::*job)()) {
    timer.expires_after(period);
    timer.async_wait([this, alive = _alive, &timer, period, job](const std::error_code& error) {
        // Cancelling gives an error here, but a handler already queued when stop() ran carries
        // none; _stopped catches that one.
        if (error || !*alive || _stopped) return;
        (this->*job)();
        every(timer, period, job);
    });
}

// Tells figures from JSON first, then picks by "k": "c" is a change of a party, "r" a seat taken
// by another session, "a" a sign-in to an account of one session. An unknown kind is ignored. A
// message that cannot be read is logged and dropped; if it was a change, the version sent with the
// figures later shows that one is missing.
void NodeParties::on_message(const bus::BusMessage& message) {
    if (is_figures_payload(message.payload)) {
        take_figures(message);
        return;
    }
    Json j;
    try {
        j = Json::parse(message.payload);
        const std::string kind = j.at("k").get<std::string>();
        if (kind == "c") {
            LedgerChange change{party_from_json(j.at("party")), j.at("news"), j.at("about").get<std::string>()};
            arrive(std::move(change), false);
        } else if (kind == "r") {
            drop_local(j.at("s").get<SessionId>(), party::seat_replaced_message());
        } else if (kind == "a") {
            const std::string account = j.at("a").get<std::string>(), holder = j.at("h").get<std::string>();
            const std::int64_t stamp = j.at("t").get<std::int64_t>();
            const std::string party = j.value("p", std::string());
            // This node listens on the channel it publishes to, so its own sign-ins can come back
            // and must not close their own session.
            if (holder == _holder) return;
            // Gathered first and closed afterwards: erasing from _account_sessions inside the loop
            // would invalidate its iterator.
            std::vector<SessionId> older;
            for (const auto& [session, a] : _account_sessions) {
                // Equal stamps are settled by the holder's name, so that exactly one side gives
                // way. With both at 1000, a session on "a#1" hears of "b#2" and goes, since "a#1"
                // < "b#2"; on "b#2" the same test fails and its session stays.
                if (a.account_id != account ||
                    !(a.signed_in_ms < stamp || (a.signed_in_ms == stamp && _holder < holder)))
                    continue;
                // Both in one party: the seat's order in PostgreSQL decides
                // who gives way ("r"); the clocks' order could name the
                // other one, and both would go.
                const auto local = _locals.find(session);
                if (!party.empty() && local != _locals.end() && local->second.party_id == party) continue;
                older.push_back(session);
            }
            for (SessionId session : older) {
                _account_sessions.erase(session);
                _setup.sink(session, party::account_replaced_message());
            }
        }
    } catch (const std::exception& e) {
        _setup.log("cluster: unreadable message from " + message.sender + " on " + message.channel + ": " + e.what());
    }
}

// Announces the sign-in so that other nodes close older sessions of the account. Accounts allowed
// any other number of sessions are not announced.
void NodeParties::signed_in(SessionId session, const std::string& account_id, std::int64_t max_sessions) {
    if (max_sessions != 1) return;
    const std::int64_t stamp = wall_ms();
    // Kept before publishing and with the same stamp that is sent, so both nodes compare the same
    // two numbers when sign-ins cross on the bus.
    _account_sessions[session] = AccountSession{account_id, stamp};
    const auto local = _locals.find(session);
    // Empty when the session has no seat here; the receiver then goes by the stamps alone.
    const std::string party = local == _locals.end() ? std::string() : local->second.party_id;
    _bus->publish(
        ACCOUNTS_CHANNEL,
        Json{{"k", "a"}, {"a", account_id}, {"t", stamp}, {"h", _holder}, {"s", session}, {"p", party}}.dump());
}

// Sends the whole party and its news once to each other node with a seat in it. With seats held by
// a#1, b#2 and b#2, node a#1 publishes one message, to b#2.
void NodeParties::publish_change(const LedgerChange& change, const std::optional<SeatHolder>& replaced) {
    std::set<std::string> to;
    for (const auto& seat : change.party.seats)
        if (!seat.holder.empty() && seat.holder != _holder) to.insert(seat.holder);
    if (replaced && replaced->holder != _holder) {
        // The node that lost the seat may have no other member in the party, and would then not be
        // among the seats' holders. It gets the change as well as the "r" that names the session.
        to.insert(replaced->holder);
        _bus->publish(channel_of(replaced->holder), Json{{"k", "r"}, {"s", replaced->session}}.dump());
    }
    if (to.empty()) return;
    const std::string payload =
        Json{{"k", "c"}, {"party", to_json(change.party)}, {"news", change.news}, {"about", change.about}}.dump();
    for (const auto& holder : to) _bus->publish(channel_of(holder), payload);
}

// Stores what another node says of its members, for parties that have a mirror here; lines of
// other parties are passed over.
void NodeParties::take_figures(const bus::BusMessage& message) {
    const Millis at = now();
    std::string_view last_party;
    Mirror* mirror = nullptr;
    const bool whole = read_figures_lines(message.payload, [&](const FiguresEntry& e) {
        // A node's lines come party by party: one look-up per party.
        if (e.party_id != last_party) {
            last_party = e.party_id;
            auto it = _mirrors.find(std::string(e.party_id));
            mirror = it == _mirrors.end() ? nullptr : &it->second;
            // The sender knows a newer version: its change never came
            // (published while its bus was away, or lost by Redis).
            if (mirror && e.version > mirror->party.version) fetch(it->first);
        }
        // The ages are durations reckoned by the sender, and heard_at is this node's own time, so
        // the clocks of two nodes are not compared.
        if (mirror) mirror->remote[std::string(e.key)] = Remote{e.figures, at, e.last_seen_ms, e.uptime_s};
    });
    if (!whole) _setup.log("cluster: unreadable figures from " + message.sender);
}

// Writes each party's lines once and appends them to the payload of every other node seated in it.
// If b#2 and c#3 share party P with this node, and b#2 also shares Q, then b#2 gets P and Q in one
// message and c#3 gets P.
void NodeParties::send_figures() {
    const Millis at = now();
    std::map<std::string, std::string> to;
    std::string lines;
    for (const auto& [id, mirror] : _mirrors) {
        std::set<std::string> holders;
        for (const auto& seat : mirror.party.seats)
            if (!seat.holder.empty() && seat.holder != _holder) holders.insert(seat.holder);
        if (holders.empty()) continue;
        lines.clear();
        for (SessionId session : mirror.locals) {
            auto it = _locals.find(session);
            // Members that are offline are left out, so the other nodes keep their last figures
            // with an ageing heard_at. If none is online, a payload may hold just the head.
            if (it == _locals.end() || !it->second.online) continue;
            const Local& l = it->second;
            // Ages are kept from going below zero, and the uptime is cut to whole seconds: 1999 ms
            // is sent as 1. The mirror's version goes along so that a receiver behind it knows to
            // fetch.
            append_figures_line(lines,
                                FiguresEntry{id, l.key, l.figures, std::max<Millis>(0, at - l.last_heard),
                                             std::max<Millis>(0, at - l.online_since) / 1000, mirror.party.version});
        }
        for (const auto& holder : holders) {
            auto& payload = to[holder];
            if (payload.empty()) payload = FIGURES_HEAD;
            payload += lines;
        }
    }
    for (auto& [holder, payload] : to) _bus->publish(channel_of(holder), std::move(payload));
}

// The key is built from _holder, so a new incarnation needs a new lease object. The callback
// records the lapse; the janitor's next good read of the ledger decides what it meant.
std::unique_ptr<bus::Lease> NodeParties::make_lease() {
    return std::make_unique<bus::Lease>(*_bus, LEASE_PREFIX + _holder, bus::LeaseOptions{}, [this, alive = _alive] {
        asio::post(_setup.book, [this, alive] {
            // A second lapse before that read keeps the first count, taken when the members were
            // still known to be served.
            if (!*alive || _lapsed_with) return;
            // Whether the others moved on is known once the books are read.
            _lapsed_with = _locals.size();
        });
    });
}

// Asks for the lease without blocking, one request at a time. After a refusal the janitor asks
// again on its next pass, as the lease is still not held.
void NodeParties::acquire_lease() {
    if (_acquiring || !_lease) return;
    _acquiring = true;
    _lease->acquire([this, alive = _alive](bool acquired, const std::string& error) {
        asio::post(_setup.book, [this, alive, acquired, error] {
            if (!*alive) return;
            _acquiring = false;
            // A new incarnation serves once it holds its lease, and says so then.
            if (acquired)
                _setup.log("cluster: node " + _holder +
                           (std::exchange(_held_once, true) ? " holds its lease again" : " serving"));
            else if (!error.empty()) _setup.log("cluster: lease not taken: " + error);
        });
    });
}

// One pass goes from the book to the database and back, then to Redis, the database and the book
// again in take_over_dead(). _janitor_busy spans the whole trip. The lease, the retries and the
// gaps are seen to before that flag is tested, so a slow pass does not delay them.
void NodeParties::janitor() {
    if (_lease && _lease->state() != bus::LeaseState::held) acquire_lease();
    // Posted in the order they first failed: one member's news stays in order.
    for (auto& retry : std::exchange(_retries, {})) in_ledger(std::move(retry.work), retry.failed_since);
    // Asks again on each tick while a change waits ahead of a gap, so one failed read does not
    // leave the mirror behind for good.
    for (auto& [id, mirror] : _mirrors)
        if (!mirror.waiting.empty()) fetch(id);
    // A pass whose Redis answer never came (the link dropped under it) does
    // not hold the next ones up for long.
    if (_janitor_busy && now() - _janitor_started < JANITOR_STUCK.count()) return;
    _janitor_busy = true;
    _janitor_started = now();
    // True on runs 1, 301, 601 and so on: at the first pass, then about every five minutes.
    const bool forget = ++_janitor_runs % 300 == 1;
    // After a reconnect at 0 s, a pass at 9 s takes nobody over and one at 10 s may.
    bool settled = _bus_up_since && std::chrono::steady_clock::now() - *_bus_up_since >= BUS_SETTLED;
    // Whether any member here already has its seat in the ledger. It is settled before the ledger
    // is read: a member seated during the read must not make it look as if seats had vanished.
    bool established = false;
    for (const auto& [session, local] : _locals) established = established || local.seated_version > 0;
    // The holder goes along by value because the incarnation may change while the work is out; the
    // copy is compared with _holder on return.
    asio::post(_setup.database,
               [this, alive = _alive, ledger = _ledger, holder = _holder, forget, settled, established] {
                   std::vector<LedgerChange> swept;
                   std::vector<std::string> holders;
                   std::string error;
                   try {
                       // The sweep comes before the list of holders, so the list shows the seats
                       // as the sweep left them.
                       swept = ledger->sweep();
                       holders = ledger->holders();
                       if (forget) ledger->forget_news(NEWS_KEPT_MS);
                   } catch (const std::exception& e) {
                       error = e.what();
                   }
                   asio::post(_setup.book, [this, alive, swept = std::move(swept), holders = std::move(holders), error,
                                            holder, settled, established]() mutable {
                       if (!*alive) return;
                       // Done before the error is looked at: the sweep may have succeeded and a
                       // later step thrown, and its changes, already in the ledger, must still
                       // reach the members.
                       for (auto& change : swept) made(std::move(change));
                       // After a failure the list of holders may be empty, which would read as all
                       // seats gone. So nothing is concluded from it, and _lapsed_with stays for
                       // the next pass.
                       if (!error.empty()) {
                           _setup.log("cluster: janitor: " + error);
                           _janitor_busy = false;
                           return;
                       }
                       const bool mine = std::find(holders.begin(), holders.end(), holder) != holders.end();
                       // Twice in a row: a member that only moved to another node is
                       // dropped here by the message that says so within milliseconds.
                       if (holder == _holder && _lapsed_with) {
                           // The lease lapsed here: if this incarnation's seats are gone
                           // the others took it over, and what it still serves is stale.
                           const bool moved_on = !mine && *_lapsed_with > 0;
                           // The lapse is settled either way. If the seats are still in the ledger
                           // the node carries on, and if it served nobody at the lapse, being
                           // absent from the list proves nothing.
                           _lapsed_with.reset();
                           if (moved_on) {
                               _janitor_busy = false;
                               taken_over();
                               return;
                           }
                       }
                       const bool unheld = holder == _holder && established && !mine && !_locals.empty();
                       // Any pass that finds the seats resets the count: missing, found, missing
                       // gives 1, 0, 1 and closes nobody, while two missing in a row give 2.
                       _unheld_passes = unheld ? _unheld_passes + 1 : 0;
                       if (_unheld_passes >= 2) {
                           _janitor_busy = false;
                           _unheld_passes = 0;
                           taken_over();
                           return;
                       }
                       // Tested after the node has judged itself: one just back on the bus learns
                       // at once that it was taken over, but does not yet judge others.
                       if (!settled) {
                           _janitor_busy = false;
                           return;
                       }
                       take_over_dead(std::move(holders));
                   });
               });
}

// Takes over each holder that has seats in the ledger but no lease in Redis. The janitor's pass is
// still open here, so each way out on a living node clears _janitor_busy.
void NodeParties::take_over_dead(std::vector<std::string> holders) {
    // Holders first, leases after: a node seen holding seats had its lease
    // before it seated anyone, so it shows in the later read unless it lapsed.
    bus::read_leases(
        *_bus, LEASE_PREFIX + "*",
        [this, alive = _alive, holders = std::move(holders)](std::vector<bus::LeaseHolder> live,
                                                             const std::string& error) {
            asio::post(_setup.book, [this, alive, holders, live = std::move(live), error] {
                if (!*alive) return;
                std::vector<std::string> dead;
                // When the leases could not be read, the dead list stays empty: a failing Redis
                // must not make every other node look dead.
                if (error.empty()) {
                    std::set<std::string> alive_now;
                    // Cuts the key back to the holder's name: "wvl:lease:b#2" gives "b#2", the
                    // form the ledger uses.
                    for (const auto& l : live) alive_now.insert(l.key.substr(LEASE_PREFIX.size()));
                    for (const auto& h : holders)
                        if (h != _holder && !alive_now.count(h)) dead.push_back(h);
                }
                if (dead.empty()) {
                    _janitor_busy = false;
                    return;
                }
                asio::post(_setup.database, [this, alive, ledger = _ledger, dead] {
                    std::vector<std::pair<std::string, std::vector<LedgerChange>>> taken;
                    std::string failure;
                    try {
                        // Done one holder at a time, so if the third throws, the first two are
                        // still announced below. The rest keep their seats in the ledger and turn
                        // up again on a later pass.
                        for (const auto& h : dead) taken.emplace_back(h, ledger->take_over(h));
                    } catch (const std::exception& e) {
                        failure = e.what();
                    }
                    asio::post(_setup.book, [this, alive, taken = std::move(taken), failure]() mutable {
                        if (!*alive) return;
                        _janitor_busy = false;
                        if (!failure.empty()) _setup.log("cluster: take-over: " + failure);
                        for (auto& [h, changes] : taken) {
                            // No changes means there was nothing left to take, as when another
                            // node came first; it is neither counted nor logged.
                            if (changes.empty()) continue;
                            ++_took_over;
                            _setup.log("cluster: took over " + h + ": " + std::to_string(changes.size()) + " parties");
                            for (auto& change : changes) made(std::move(change));
                        }
                    });
                });
            });
        });
}

// Drops all that the ended incarnation knew and starts a new one. Callers must return straight
// afterwards, since any reference into _locals or _mirrors is gone.
void NodeParties::taken_over() {
    _lapsed_with.reset();
    _setup.log("cluster: lease lapsed, closing " + std::to_string(_locals.size()) + " clients");
    // Waiting ledger work goes too: it was queued under the old incarnation, whose seats are no
    // longer its own.
    _retries.clear();
    _locals.clear();
    _mirrors.clear();
    _account_sessions.clear();
    // Called after the maps are emptied, so anything it calls back into this node finds no members
    // left.
    _setup.lapsed();
    new_incarnation();
}

// The new _holder must be set before subscribe() and make_lease(), as both build their names from
// it.
void NodeParties::new_incarnation() {
    if (_own) _bus->unsubscribe(_own);
    _holder = _node + "#" + incarnation();
    subscribe();
    _lease = make_lease();
    // A request made through the old lease may still be marked as pending, and acquire_lease()
    // would then return without asking.
    _acquiring = false;
    _held_once = false;
    acquire_lease();
}

// May be called more than once. It blocks for up to a second while the lease is given back, and
// goes on without the answer if none comes.
void NodeParties::stop() {
    if (_stopped) return;
    _stopped = true;
    _figures_timer.cancel();
    _janitor_timer.cancel();
    if (!_lease) return;
    // Given back so that the others take the seats over now, not in 3 s.
    auto done = std::make_shared<std::promise<void>>();
    auto given = done->get_future();
    // The callback shares the promise, so an answer after the wait has ended still has something
    // to set.
    _lease->release([done] { done->set_value(); });
    given.wait_for(std::chrono::seconds(1));
}

std::string NodeParties::metrics_text() const {
    party::MetricsText out;
    const bus::BusFigures bus = _bus->figures();
    out.family("warvel_bus_connected", "gauge", "Whether the node's link to Redis is up.");
    out.sample("warvel_bus_connected", std::uint64_t{bus.connected ? 1u : 0u});
    out.family("warvel_bus_reconnects_total", "counter", "Links to Redis made again after a loss.");
    out.sample("warvel_bus_reconnects_total", bus.reconnects);
    out.family("warvel_bus_lag_ms", "histogram", "Milliseconds from a message's publishing to its arrival here.");
    // Buckets on the page are cumulative, while the bus counts each one apart: 4, 3 and 2 are
    // written as 4, 7 and 9. The "+Inf" bucket takes the full count, so it includes messages
    // slower than the last bound.
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < bus::LAG_BUCKETS_MS.size(); ++i) {
        below += bus.lag_buckets[i];
        const std::string le = decimal_text(bus::LAG_BUCKETS_MS[i]);
        out.sample("warvel_bus_lag_ms_bucket", below, {{"le", le}});
    }
    out.sample("warvel_bus_lag_ms_bucket", bus.lag_count, {{"le", "+Inf"}});
    out.sample("warvel_bus_lag_ms_sum", bus.lag_sum_ms);
    out.sample("warvel_bus_lag_ms_count", bus.lag_count);
    out.family("warvel_cluster_news_in_total", "counter", "Party news applied here, from this node or others.");
    out.sample("warvel_cluster_news_in_total", _news_in);
    out.family("warvel_cluster_news_out_total", "counter", "Party news this node made.");
    out.sample("warvel_cluster_news_out_total", _news_out);
    out.family("warvel_cluster_gaps_total", "counter", "Party changes that came ahead of a missing one.");
    out.sample("warvel_cluster_gaps_total", _gaps);
    out.family("warvel_cluster_take_overs_total", "counter", "Dead nodes whose seats this node took over.");
    out.sample("warvel_cluster_take_overs_total", _took_over);
    _db_round_trip.write(out, "warvel_db_round_trip_ms", "Milliseconds a change of the parties took in PostgreSQL.");
    out.family("warvel_lease_age_ms", "gauge", "Milliseconds since Redis last confirmed the node's lease.");
    out.sample("warvel_lease_age_ms", static_cast<double>(_lease ? _lease->age().count() : 0));
    return out.text();
}

}  // namespace wvl::cluster

namespace wvl::party {

// Checks the options from the cheapest to the dearest, so a bad name or address is refused before
// PostgreSQL or Redis is contacted. Failures of these checks reach the operator as a
// ValidationError.
std::unique_ptr<ClusterParties> make_cluster_parties(ClusterSetup setup) {
    if (store::backend_of(setup.options.party_db) != store::Backend::postgresql)
        throw ValidationError("--bus precisa de --database com o PostgreSQL que os nós dividem");
    std::string node = setup.options.node;
    if (node.empty()) {
        char name[256] = {};
        // The buffer is zeroed and its last byte held back, so the name ends in a zero even if it
        // was cut short. If the call fails the name stays empty and is refused below.
        if (gethostname(name, sizeof name - 1) == 0) node = name;
    }
    // The characters allowed leave out '#', which therefore marks off the incarnation in a
    // holder's name without doubt.
    if (!bus::valid_node_name(node))
        throw ValidationError("--node: \"" + node + "\" não serve: use de 1 a 64 letras, algarismos, '.', '_' ou '-'");
    bus::BusAddress address;
    try {
        address = bus::bus_address_from_command_line(setup.options.bus);
    } catch (const bus::BusAddressError& e) {
        throw ValidationError(std::string("--bus: ") + e.what());
    }
    auto books = store::open_source(setup.options.party_db);
    // Done before the node exists, so a database with the wrong schema stops the start before any
    // lease is taken.
    store::check_postgresql_schema(*books->connect());
    auto parties =
        std::make_unique<cluster::NodeParties>(std::move(setup), std::move(books), std::move(node), std::move(address));
    // On failure the throw destroys the node, whose destructor stops and joins the bus thread.
    if (!parties->join_service(std::chrono::seconds(10)))
        throw ValidationError("o Redis de --bus não respondeu em 10 s: o nó não entrou no serviço");
    return parties;
}

}  // namespace wvl::party
