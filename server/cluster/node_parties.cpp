// NodeParties: the members this node serves, and the mirrors of their
// parties kept in version order.

#include "server/cluster/node_parties.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "server/party/on_pool.h"
#include "server/party/roster_line.h"

namespace wvl::cluster {

namespace {

constexpr std::chrono::milliseconds LEDGER_RETRY_FOR{120000};
// How long a seat waits for the node's own lease: 60 steps of 50 ms.
constexpr std::chrono::milliseconds LEASE_WAIT_STEP{50};
constexpr int LEASE_WAITS = 60;

}  // namespace

Millis NodeParties::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - _start).count();
}

std::int64_t NodeParties::wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool NodeParties::is_local(const LedgerSeat& seat) const {
    return seat.holder == _holder && _locals.count(seat.session) > 0;
}

std::size_t NodeParties::attached_sessions() const {
    std::size_t n = 0;
    for (const auto& [session, local] : _locals) n += local.attached ? 1 : 0;
    return n;
}

void NodeParties::in_ledger(LedgerWork work, std::optional<Millis> failed_since) {
    // Behind work waiting to be tried again, new work waits too: a member's
    // reports must reach the books in the order they were made.
    if (!failed_since && !_retries.empty()) {
        _retries.push_back(Retry{std::move(work), now()});
        return;
    }
    const auto started = std::chrono::steady_clock::now();
    asio::post(_setup.database, [this, alive = _alive, ledger = _ledger, work = std::move(work), started,
                                 failed_since]() mutable {
        std::vector<LedgerChange> changes;
        std::string error;
        try {
            changes = work(*ledger);
        } catch (const std::exception& e) {
            error = e.what();
        }
        asio::post(_setup.book, [this, alive, changes = std::move(changes), error, started, failed_since,
                                 work = std::move(work)]() mutable {
            if (!*alive) return;
            _db_round_trip.observe(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
            if (!error.empty()) {
                const Millis since = failed_since.value_or(now());
                if (!failed_since) _setup.log("cluster: books: " + error + " (tried again each second)");
                if (now() - since < LEDGER_RETRY_FOR.count()) _retries.push_back(Retry{std::move(work), since});
                else
                    _setup.log("cluster: books: a party change given up after " +
                               std::to_string(LEDGER_RETRY_FOR.count() / 1000) + " s: " + error);
                return;
            }
            for (auto& change : changes) made(std::move(change));
        });
    });
}

void NodeParties::made(LedgerChange change, const std::optional<SeatHolder>& replaced) {
    if (!change.news.is_null()) {
        ++_news_out;
        if (_setup.news) _setup.news(change.party.details, change.news);
    }
    publish_change(change, replaced);
    arrive(std::move(change), true);
}

void NodeParties::arrive(LedgerChange change, bool from_ledger) {
    const std::string id = change.party.details.id;
    auto it = _mirrors.find(id);
    if (it == _mirrors.end()) {
        // Only a member of this node entering makes a mirror.
        if (change.party.ended) return;
        bool ours = false;
        for (const auto& seat : change.party.seats) ours = ours || is_local(seat);
        if (!ours) return;
        it = _mirrors.emplace(id, Mirror{change.party, {}, false, {}, {}}).first;
        for (const auto& seat : change.party.seats)
            if (is_local(seat)) it->second.locals.insert(seat.session);
        // A change made right after this one may have come over the bus
        // before this node knew the party: read anything newer back.
        fetch(id);
        return;
    }
    Mirror& mirror = it->second;
    const std::int64_t version = change.party.version;
    if (change.party.ended) {
        _mirrors.erase(it);
        return;
    }
    if (version <= mirror.party.version) {
        ++_dropped_old;
        return;
    }
    if (version != mirror.party.version + 1 && !(from_ledger && change.whole)) {
        // A gap: what is missing is read back from the ledger, in order.
        ++_gaps;
        mirror.waiting.emplace(version, std::move(change));
        fetch(id);
        return;
    }
    apply(mirror, std::move(change));
    while (!mirror.waiting.empty() && mirror.waiting.begin()->first <= mirror.party.version + 1) {
        auto next = mirror.waiting.extract(mirror.waiting.begin());
        if (next.key() == mirror.party.version + 1) apply(mirror, std::move(next.mapped()));
    }
    if (mirror.locals.empty()) _mirrors.erase(id);
}

void NodeParties::apply(Mirror& mirror, LedgerChange change) {
    mirror.party = std::move(change.party);
    const LedgerParty& party = mirror.party;
    if (!change.news.is_null()) {
        ++_news_in;
        for (const auto& seat : party.seats)
            if (seat.key != change.about && is_local(seat)) _setup.sink(seat.session, change.news);
    }
    // A member of this node whose seat is no longer this connection's goes.
    std::vector<SessionId> gone;
    for (SessionId session : mirror.locals) {
        auto local = _locals.find(session);
        if (local == _locals.end()) {
            gone.push_back(session);
            continue;
        }
        if (party.version < local->second.seated_version) continue;
        const LedgerSeat* seat = party.seat_of(local->second.key);
        if (seat && seat->holder == _holder && seat->session == session) continue;
        gone.push_back(session);
        _locals.erase(local);
        // Held by another connection: this one gives way. Held by nobody: the
        // seat was taken over while this node was away, and the client must
        // come back to be seated again.
        if (seat && !seat->holder.empty()) _setup.sink(session, party::seat_replaced_message());
        else if (seat) _setup.close(session);
    }
    for (SessionId session : gone) mirror.locals.erase(session);
}

void NodeParties::fetch(const std::string& party_id) {
    auto it = _mirrors.find(party_id);
    if (it == _mirrors.end() || it->second.fetching) return;
    it->second.fetching = true;
    const std::int64_t version = it->second.party.version;
    asio::post(_setup.database, [this, alive = _alive, ledger = _ledger, party_id, version] {
        std::vector<LedgerChange> changes;
        std::string error;
        try {
            changes = ledger->since(party_id, version);
        } catch (const std::exception& e) {
            error = e.what();
        }
        asio::post(_setup.book, [this, alive, party_id, changes = std::move(changes), error]() mutable {
            if (!*alive) return;
            if (auto it = _mirrors.find(party_id); it != _mirrors.end()) it->second.fetching = false;
            if (!error.empty()) _setup.log("cluster: party " + party_id + " not read back: " + error);
            for (auto& change : changes) arrive(std::move(change), true);
            // Still short of what came over the bus: read again (the janitor
            // tries again later when the books are away).
            auto it = _mirrors.find(party_id);
            if (error.empty() && it != _mirrors.end() && !it->second.waiting.empty()) fetch(party_id);
        });
    });
}

asio::awaitable<std::optional<PartyDetails>> NodeParties::enter(SessionId session, Identity who, PartyRequest request) {
    if (request.action != "join" && request.action != "create") co_return std::nullopt;
    const Millis at = now();
    auto& times = _requests[who.key];
    std::erase_if(times, [&](Millis t) { return at - t >= _settings.party_window_ms; });
    if (static_cast<int>(times.size()) >= _settings.party_requests) throw party::refusals::party_rate_limited();
    times.push_back(at);
    // A seat written under an incarnation whose lease is not held yet (the
    // new one right after a lapse) looks dead to the others, who take it
    // over at once: wait for the lease a little, else refuse.
    // Redis away here may be away for this node alone, so this holds then too.
    for (int waited = 0; _lease && _lease->state() != bus::LeaseState::held; ++waited) {
        if (waited == LEASE_WAITS) throw party::refusals::parties_busy();
        asio::steady_timer pause(_setup.book, LEASE_WAIT_STEP);
        co_await pause.async_wait(asio::use_awaitable);
    }
    Entered entered;
    std::string failure;
    const auto started = std::chrono::steady_clock::now();
    // A named job: g++ 12 frees a lambda temporary in a co_await expression twice.
    auto job = [ledger = _ledger, who, request, holder = me(session)] { return ledger->enter(who, request, holder); };
    try {
        entered = co_await party::on_pool(_setup.database, _setup.book.get_executor(), std::move(job));
    } catch (const PartyError&) {
        throw;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        _setup.log("cluster: party entry not written: " + failure);
        throw party::refusals::parties_busy();
    }
    _db_round_trip.observe(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
    const LedgerParty& party = entered.change.party;
    const PartyDetails details = party.details;
    Local local;
    local.party_id = details.id;
    local.key = who.key;
    local.name = who.player_name;
    local.last_heard = local.online_since = now();
    local.seated_version = party.version;
    _locals[session] = std::move(local);
    // Counted in the mirror before its change arrives: the session it
    // replaces may have been the party's last here, and a mirror left
    // without members is dropped.
    if (auto it = _mirrors.find(details.id); it != _mirrors.end()) it->second.locals.insert(session);
    if (entered.replaced && entered.replaced->holder == _holder)
        drop_local(entered.replaced->session, party::seat_replaced_message());
    made(std::move(entered.change), entered.replaced);
    co_return details;
}

void NodeParties::drop_local(SessionId session, const Json& message) {
    auto it = _locals.find(session);
    if (it == _locals.end()) return;
    if (auto m = _mirrors.find(it->second.party_id); m != _mirrors.end()) m->second.locals.erase(session);
    _locals.erase(it);
    _setup.sink(session, message);
}

void NodeParties::heartbeat(SessionId session, const MemberFigures& figures) {
    auto it = _locals.find(session);
    if (it == _locals.end() || !it->second.attached) return;
    Local& local = it->second;
    const Millis at = now();
    local.last_heard = at;
    local.figures = figures;
    if (!local.online) {
        local.online = true;
        local.online_since = at;
        local.lag.bad_run = local.lag.calm_run = 0;
        report(session, local, Report::reconnected);
    }
    local.lag.count(figures, _settings);
    settle_lag(session, local, at);
}

void NodeParties::settle_lag(SessionId session, Local& local, Millis at) {
    if (local.lag.settle(at, _settings)) report(session, local, local.lag.lagging ? Report::lagging : Report::stable);
}

void NodeParties::report(SessionId session, Local& local, Report what) {
    const std::int64_t rtt = local.figures.avg_rtt_ms, elapsed = std::max<Millis>(0, now() - local.last_heard);
    in_ledger([party = local.party_id, key = local.key, holder = me(session), what, rtt, elapsed](PartyLedger& ledger) {
        std::vector<LedgerChange> out;
        if (auto change = ledger.report(party, key, holder, what, rtt, elapsed)) out.push_back(std::move(*change));
        return out;
    });
}

void NodeParties::leave(SessionId session) {
    auto it = _locals.find(session);
    if (it == _locals.end()) return;
    in_ledger([party = it->second.party_id, key = it->second.key, holder = me(session)](PartyLedger& ledger) {
        std::vector<LedgerChange> out;
        if (auto change = ledger.leave(party, key, holder)) out.push_back(std::move(*change));
        return out;
    });
    if (auto m = _mirrors.find(it->second.party_id); m != _mirrors.end()) m->second.locals.erase(session);
    _locals.erase(it);
}

void NodeParties::detach(SessionId session) {
    _account_sessions.erase(session);
    auto it = _locals.find(session);
    // One closed while its entry was in the ledger is detached by the book
    // once the entry is back.
    if (it != _locals.end()) it->second.attached = false;
}

void NodeParties::tick() {
    const Millis at = now();
    std::vector<SessionId> released;
    for (auto& [session, local] : _locals) {
        const Millis silent = at - local.last_heard;
        if (local.online && silent < _settings.timeout_ms) {
            settle_lag(session, local, at);
            continue;
        }
        if (local.attached) {
            if (!local.online) continue;
            local.online = false;
            local.lag.lagging = false;
            report(session, local, Report::disconnected);
            continue;
        }
        // Gone and silent past the timeout: announced, and the seat no longer held.
        released.push_back(session);
        in_ledger([party = local.party_id, key = local.key, holder = me(session), silent](PartyLedger& ledger) {
            std::vector<LedgerChange> out;
            if (auto change = ledger.release(party, key, holder, silent)) out.push_back(std::move(*change));
            return out;
        });
    }
    for (SessionId session : released) {
        auto it = _locals.find(session);
        if (auto m = _mirrors.find(it->second.party_id); m != _mirrors.end()) m->second.locals.erase(session);
        _locals.erase(it);
    }
}

bool NodeParties::append_roster_line(SessionId session, std::string& out) const {
    auto local = _locals.find(session);
    if (local == _locals.end()) return false;
    auto it = _mirrors.find(local->second.party_id);
    if (it == _mirrors.end()) return false;
    const Mirror& mirror = it->second;
    const Millis at = now();
    const std::int64_t wall = wall_ms();
    static const MemberFigures none{};
    party::begin_roster_line(out, mirror.party.details.id);
    bool first = true;
    for (const auto& seat : mirror.party.seats) {
        auto mine = seat.holder == _holder ? _locals.find(seat.session) : _locals.end();
        if (mine != _locals.end()) {
            const Local& l = mine->second;
            party::append_roster_entry(
                out, first,
                party::RosterEntry{seat.name, l.online, l.lag.lagging, std::max<Millis>(0, at - l.last_heard),
                                   l.online ? std::max<Millis>(0, at - l.online_since) / 1000 : 0, l.figures});
        } else {
            auto r = mirror.remote.find(seat.key);
            const bool known = r != mirror.remote.end();
            const bool online = seat.state == SeatState::online;
            const Millis since = std::max<std::int64_t>(0, wall - seat.since_ms);
            const Millis heard = known ? std::max<Millis>(0, at - r->second.heard_at) : 0;
            party::append_roster_entry(
                out, first,
                party::RosterEntry{seat.name, online, online && seat.lagging,
                                   online ? (known ? r->second.last_seen_ms + heard : 0) : since,
                                   online ? (known ? r->second.uptime_s + heard / 1000 : since / 1000) : 0,
                                   online && known ? r->second.figures : none});
        }
        first = false;
    }
    party::end_roster_line(out, static_cast<std::int64_t>(mirror.party.seats.size()));
    return true;
}

}  // namespace wvl::cluster
