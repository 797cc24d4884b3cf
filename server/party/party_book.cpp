/*
 * Runs sign-in, heartbeats, roster requests, leaving and closing for a server's connections, with
 * all book state touched on the thread that runs _io. Calls from network threads hop there through
 * co_spawn or post, while heartbeats and roster requests are first gathered under a mutex and
 * applied in batches. A sign-in is checked, seated in _sessions, entered into a party and only
 * then answered with ready. Parties live either in _rules or, when a bus is configured, in
 * _cluster, so nearly every party operation branches on _cluster. Messages from either come back
 * through deliver, which looks the session up in _sessions.
 */
#include "server/party/party_book.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/party/counted_send.h"

namespace wvl::party {

using accounts::AccountRecord;

namespace {

// Short beside a heartbeat's 200 ms and far below a roster's patience; long
// enough that a busy book takes hundreds of lines per turn.
constexpr std::chrono::milliseconds GATHER_TICK{2};

// RAND_bytes returns 1 only on success, so any other result throws instead of leaving the caller
// with unfilled bytes. It takes its length as an int, so size must fit in one.
void secure_random(unsigned char* bytes, std::size_t size) {
    if (RAND_bytes(bytes, static_cast<int>(size)) != 1) throw std::runtime_error("RAND_bytes failed");
}

// The result goes to the client inside ready, so a field added here is sent to the account's user.
Json account_json(const AccountRecord& a) {
    Json out = Json::object();
    out["id"] = a.id;
    out["email"] = a.email;
    out["enabled"] = a.enabled;
    out["auth_version"] = a.auth_version;
    out["max_sessions"] = a.max_sessions;
    return out;
}

}  // namespace

PartyBook::PartyBook(asio::io_context& io, asio::thread_pool& database, const ServerOptions& options,
                     std::shared_ptr<accounts::AccountStore> store, ServerStats& stats, ServerMetrics& metrics,
                     Admission& admission, SignIns& sign_ins, ServerLog& log)
    : _io(io),
      _options(options),
      _store(std::move(store)),
      _stats(stats),
      _metrics(metrics),
      _admission(admission),
      _sign_ins(sign_ins),
      _log(log),
      _rules(
          options.party,
          [start = std::chrono::steady_clock::now()] {
              // Milliseconds since this book was built. The values mean nothing to another
              // process, which is why saved times use the wall clock given to keep_in.
              return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
          },
          [this](SessionId session, const Json& message) { deliver(session, message); }, secure_random),
      _news(options.member_news_log.count(), log) {
    _rules.watch_news([this](const PartyDetails& party, const Json& message) { _news.note(party, message); });
    // One of three modes is chosen. A bus puts the parties in _cluster and party_db is not opened
    // here; without a bus, party_db restores and saves them; with neither, they live in memory
    // only.
    if (!_options.bus.empty()) {
        _cluster = make_cluster_parties(ClusterSetup{
            io, database, _options, [this](SessionId session, const Json& message) { deliver(session, message); },
            [this](SessionId session) {
                // The session may already be gone from _sessions when the takeover is reported,
                // and then there is nothing to close.
                if (PeerConnection* connection = _sessions.find(session))
                    connection->close("its seat was taken over by another node");
            },
            [this](const PartyDetails& party, const Json& message) { _news.note(party, message); },
            [this] {
                // Walks _live rather than _sessions, so connections still signing in are closed
                // too.
                for (auto& [id, connection] : _live) connection->close("the node's lease lapsed");
            },
            [this](const std::string& what) { _log.line(0, what); }});
    } else if (!_options.party_db.empty()) {
        restore_parties(database);
    }
    if (_options.demo_crew) {
        // This clock takes its own zero, so its readings must not be compared with times kept by
        // _rules.
        auto clock = [start = std::chrono::steady_clock::now()] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                .count();
        };
        _crew = std::make_unique<DemoCrew>(_rules, clock, DemoCrewSettings{},
                                           [this](const std::string& what) { _log.line(0, what); });
    }
}

void PartyBook::restore_parties(asio::thread_pool& database) {
    _saved_parties = std::make_unique<PartyDatabase>(_options.party_db, [this](const std::string& what) {
        // Failed writes are recognised by the wording PartyDatabase::flush uses: "party X not
        // saved: ..." is counted, while "saved party X skipped: ..." from load is only logged.
        // Rewording that note would silently stop the counter.
        if (what.find(" not saved: ") != std::string::npos) ++_stats.database_write_failures;
        _log.line(0, what);
    });
    _journal = std::make_unique<JournalWriter>(*_saved_parties, database);
    // Wall-clock seconds, because last_seen and empty_since are compared after a restart, when a
    // steady clock's readings no longer relate to the saved ones.
    _rules.keep_in(*_journal, [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    auto saved = _saved_parties->load();
    _rules.restore(saved);
    // Rows that load skipped are not in saved.size(). With six rows, one skipped and two expired,
    // the line reads 3 of 5.
    _log.line(0, "parties restored: " + std::to_string(_rules.party_count()) + " of " + std::to_string(saved.size()) +
                     " saved (the rest had expired)");
}

asio::awaitable<bool> PartyBook::sign_in(Connection connection, std::string line, AddressCaps::Admit admitted) {
    // The work runs on _io while the caller waits, and use_awaitable resumes the caller on its own
    // executor. Connection and line are moved into the coroutine's frame, so they outlive this
    // call's arguments.
    co_return co_await asio::co_spawn(_io, run_sign_in(std::move(connection), std::move(line), admitted),
                                      asio::use_awaitable);
}

asio::awaitable<bool> PartyBook::run_sign_in(Connection connection, std::string line, AddressCaps::Admit admitted) {
    auto who = co_await _sign_ins.check(connection, std::move(line), admitted);
    if (!who) co_return false;
    if (!_cluster) co_return seat(connection, *who, admitted);
    const SessionId id = connection->id();
    // Seated before the wait, since deliver drops messages for sessions it cannot find and the
    // cluster may send some while enter is pending.
    _sessions.seat(id, connection);
    std::optional<PartyDetails> party;
    std::optional<PartyError> refused;
    // Named, not temporaries: g++ 12 destroys a temporary in a co_await expression twice.
    Identity identity{who->key, who->request.player_name};
    PartyRequest request = who->request.party;
    try {
        party = co_await _cluster->enter(id, std::move(identity), std::move(request));
    } catch (const PartyError& e) {
        // Kept rather than handled here, so that the check for a closed connection comes first
        // whether enter succeeded or failed.
        refused = e;
    }
    // Closed while its seat was being given: the book has forgotten it.
    if (!_live.count(id)) {
        // run_closed has already run, but enter may have finished after its detach, so both are
        // undone again. Going on to seated would also release the address cap a second time.
        _sessions.unseat(id);
        _cluster->detach(id);
        co_return false;
    }
    if (refused) {
        // The address cap is not released on refusal; run_closed does that when the connection
        // closes, because the session never counted as signed in.
        _sessions.unseat(id);
        _sign_ins.refuse(*connection, refused->code, refused->what());
        co_return false;
    }
    co_return seated(connection, *who, admitted, party);
}

// Called from network threads: it only appends under the mutex, and the figures reach the party
// rules when apply_gathered next runs.
void PartyBook::heartbeat(SessionId session, const MemberFigures& figures) {
    std::unique_lock lock(_gathered_mutex);
    _gathered.beats.emplace_back(session, figures);
    post_gathered(lock);
}

void PartyBook::roster(Connection connection, std::shared_ptr<std::atomic<std::uint32_t>> asked) {
    std::unique_lock lock(_gathered_mutex);
    _gathered.rosters.emplace_back(std::move(connection), std::move(asked));
    post_gathered(lock);
}

void PartyBook::post_gathered(std::unique_lock<std::mutex>& lock) {
    // A set flag means a job or a tick is already due and will take this entry. If 300 lines
    // arrive before the job runs, the first posts it and the other 299 only append.
    if (std::exchange(_gathered_posted, true)) return;
    lock.unlock();
    asio::post(_io, [this] { apply_gathered(); });
}

void PartyBook::apply_gathered() {
    {
        // The empty check and the clearing of the flag share the writers' lock, so a new line
        // either lands in this batch or sees the flag cleared and posts. Without that, a line
        // could wait with no job due.
        std::lock_guard lock(_gathered_mutex);
        // Network threads are held up only for the swap. It relies on _applying having been
        // cleared at the end of the previous run, or old entries would return to _gathered and be
        // applied twice.
        std::swap(_gathered, _applying);
        // A quiet tick ends the run: the next line posts again.
        if (_applying.beats.empty() && _applying.rosters.empty()) {
            _gathered_posted = false;
            return;
        }
    }
    // Beats go before rosters, so a roster answered in this batch is built after the batch's
    // figures were handed over.
    for (const auto& [session, figures] : _applying.beats) {
        if (_cluster) _cluster->heartbeat(session, figures);
        else _rules.heartbeat(session, figures);
    }
    // The counter is taken whole: if it reads 3, three rosters go out, and a later entry sharing
    // the same counter finds 0 and sends none.
    for (const auto& [connection, asked] : _applying.rosters)
        for (auto n = asked->exchange(0); n > 0 && !connection->closing(); --n) send_roster(*connection);
    _applying.beats.clear();
    _applying.rosters.clear();
    _gathered_tick.expires_after(GATHER_TICK);
    _gathered_tick.async_wait([this](const std::error_code& error) {
        if (!error) apply_gathered();
    });
}

void PartyBook::leave(SessionId session) {
    // Posted directly, so it can overtake a heartbeat still waiting in _gathered;
    // PartyRules::heartbeat ignores a session that has no seat. The connection itself stays open
    // and in _sessions.
    asio::post(_io, [this, session] {
        _log.line(session, "left");
        if (_cluster) _cluster->leave(session);
        else _rules.leave(session);
    });
}

asio::awaitable<void> PartyBook::closed(Connection connection, AddressCaps::Admit admitted) {
    co_await asio::co_spawn(_io, run_closed(std::move(connection), admitted), asio::use_awaitable);
}

asio::awaitable<void> PartyBook::run_closed(Connection connection, AddressCaps::Admit admitted) {
    // Nothing below suspends, so a run_sign_in waiting on the cluster sees this connection either
    // fully present or fully forgotten.
    const SessionId id = connection->id();
    // A sign-in that failed half-way may have left its session behind.
    const bool was_signed_in = forget(id);
    // Its place under the address cap was given back when it signed in.
    if (!was_signed_in) _admission.release(connection->peer(), admitted);
    _live.erase(id);
    ++_closed_since_trim;
    co_return;
}

bool PartyBook::seat(const Connection& connection, const SignedIn& who, AddressCaps::Admit admitted) {
    const SessionId id = connection->id();
    const SignInRequest& request = who.request;
    const std::string& key = who.key;
    _sessions.seat(id, connection);
    std::optional<PartyDetails> party;
    try {
        party = _rules.enter(id, Identity{key, request.player_name}, request.party);
    } catch (const PartyError& e) {
        _sessions.unseat(id);
        _sign_ins.refuse(*connection, e.code, e.what());
        return false;
    }
    return seated(connection, who, admitted, party);
}

bool PartyBook::seated(const Connection& connection, const SignedIn& who, AddressCaps::Admit admitted,
                       const std::optional<PartyDetails>& party) {
    const SessionId id = connection->id();
    const SignInRequest& request = who.request;
    const std::optional<AccountRecord>& account = who.account;
    const std::string& token = who.token;
    const bool resumed = who.resumed;
    connection->signed_in();
    // Pairs with run_closed, which releases the cap only for connections that never signed in.
    // Each admission is thus given back once.
    _admission.release(connection->peer(), admitted);
    // Older sessions that must make way for this one get a final message and are closed. A room
    // secret sign-in has no account and passes null.
    for (const auto& [older, replaced] : _sessions.signed_in(id, account ? &*account : nullptr)) {
        _log.line(older, "replaced by #" + std::to_string(id));
        replaced->send_and_close(account_replaced_message());
    }
    if (_cluster && account) _cluster->signed_in(id, account->id, account->max_sessions);

    Json ready = Json::object();
    ready["type"] = "ready";
    ready["protocol_version"] = PROTOCOL_VERSION;
    if (account) ready["account"] = account_json(*account);
    if (party) ready["party"] = party->to_json();
    const auto timeout = _options.party.timeout_ms;
    // Whole seconds are sent as an integer and others as a fraction: 15000 gives 15, 2500 gives
    // 2.5.
    ready["timeout_seconds"] = timeout % 1000 == 0 ? Json(timeout / 1000) : Json(static_cast<double>(timeout) / 1000.0);
    if (!token.empty()) ready["resume_token"] = token;
    // Counted and logged before the answer goes out: the connection's own
    // thread may write it at once.
    ++_stats.signed_in;
    if (resumed) ++_stats.resumed;
    // The missing account is tested first, so by_token counts only resumed sign-ins that have an
    // account.
    ++(!account ? _metrics.by_room_secret : resumed ? _metrics.by_token : _metrics.by_password);
    const std::string how = !account ? " with the room secret" : resumed ? " by resume token" : " by password";
    _log.line(id, "signed in" + (account ? " as " + account->email + " (" + account->id + ")" : std::string()) + how +
                      ", player " + quoted_text(request.player_name) + ", " +
                      (party ? "party " + party->code : std::string("lobby")));
    send(*connection, ready);
    return true;
}

void PartyBook::deliver(SessionId session, const Json& message) {
    PeerConnection* connection = _sessions.find(session);
    if (!connection) return;
    const std::string type = text_member(message, "type");
    // This message must be the last one its connection gets, so it is sent with the close instead
    // of through send.
    if (type == "replaced") {
        _log.line(session, "replaced by a newer connection of the same player");
        connection->send_and_close(message);
        return;
    }
    send(*connection, message);
}

void PartyBook::send(PeerConnection& connection, const Json& message) {
    send_counted(connection, _stats, _log, _options.limits.send_queue_bytes,
                 [&](std::string& out) { out += encode_message(message); });
}

void PartyBook::send_roster(PeerConnection& connection) {
    // In the lobby there is no roster and nothing is sent.
    send_counted(connection, _stats, _log, _options.limits.send_queue_bytes, [&](std::string& out) {
        if (_cluster) _cluster->append_roster_line(connection.id(), out);
        else _rules.append_roster_line(connection.id(), out);
    });
}

bool PartyBook::forget(SessionId id) {
    if (_cluster) _cluster->detach(id);
    else _rules.detach(id);
    // The answer comes from _sessions, not from the party, so a player signed in to the lobby
    // still counts as signed in.
    return _sessions.forget(id);
}

void PartyBook::fill(MetricsFigures& figures) const {
    // With a cluster, players are entered there and not in _rules, so party figures must come from
    // the same side that run_sign_in uses.
    figures.signed_in = _sessions.count();
    figures.players_in_parties =
        static_cast<std::uint64_t>(_cluster ? _cluster->attached_sessions() : _rules.attached_sessions());
    figures.parties = static_cast<std::uint64_t>(_cluster ? _cluster->party_count() : _rules.party_count());
    if (_cluster) figures.extra = _cluster->metrics_text();
}

}  // namespace wvl::party
