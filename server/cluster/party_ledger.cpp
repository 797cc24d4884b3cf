/*
 * Turns each party operation into a read, an edit and a write on PostgreSQL. lock_party loads the
 * row and its seats into a Locked, the operation checks and edits that copy in memory, and commit
 * raises the version and queues the SQL for row, seats and news. Queued writes go out when the
 * surrounding Transaction commits, so an operation that returns nothing or throws before that
 * point leaves the tables as they were. Nodes that missed a change replay it from party_news, or
 * fall back to the current party once the news they need is gone.
 */
#include "server/cluster/party_ledger.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"
#include "server/store.h"

namespace wvl::cluster {

namespace {

using store::Transaction;

// Copies the name out of the seat at the time of the call, so news about a seat must be built
// before the seat is erased, and patched if the seat is renamed afterwards, as join does.
Json member_news(const char* type, const LedgerParty& party, const LedgerSeat& seat) {
    return Json{{"type", type}, {"party_id", party.details.id}, {"player_name", seat.name}};
}

// A seat's columns as $1 to $10: party, key, name, last seen (seconds),
// holder, session, state, lagging, since, quiet until.
std::vector<store::Value> seat_values(const std::string& party_id, const LedgerSeat& s, std::int64_t now_ms) {
    // The order must match the numbered columns in commit's single-seat UPDATE. An unheld seat
    // writes NULL for holder and session, which lock_party reads back as an empty string and 0. An
    // online seat counts as seen right now: now_ms 12900 is stored as 12.
    const bool held = !s.holder.empty();
    return {party_id,
            s.key,
            s.name,
            (s.state == SeatState::online ? now_ms : s.since_ms) / 1000,
            held ? store::Value(s.holder) : store::Value(std::nullopt),
            held ? store::Value(static_cast<std::int64_t>(s.session)) : store::Value(std::nullopt),
            seat_state_text(s.state),
            s.lagging ? 1 : 0,
            s.since_ms,
            s.state == SeatState::quiet ? store::Value(s.quiet_until_ms) : store::Value(std::nullopt)};
}

// lock_party reads these by index, 0 for id up to 7 for version, so a change of order here must be
// made there too.
constexpr const char* PARTY_COLUMNS = "id, code, world, hunt, creator_key, request_id, empty_since, version";

}  // namespace

// A party as its row and seats hold it, its row locked by the transaction.
struct PartyLedger::Locked {
    LedgerParty party;
    std::string creator_key;
    std::string request_id;
    std::optional<std::int64_t> empty_since;  // seconds since the epoch
};

PartyLedger::PartyLedger(std::shared_ptr<store::Source> source, party::PartySettings settings, WallMs wall_ms)
    : _source(std::move(source)), _settings(settings), _wall_ms(std::move(wall_ms)) {}

PartyLedger::~PartyLedger() = default;

std::shared_ptr<store::Connection> PartyLedger::connect() { return _source->connect(store::Durability::normal); }

namespace {

enum class By { id, code };

// The party's row, locked, and then its seats, in one round trip. The seats
// are read by a statement of their own: one that waited for the lock sees
// what the holder before it wrote.
std::optional<PartyLedger::Locked> lock_party(store::Connection& db, By by, const std::string& value) {
    // Both statements bind the same single value. When that value is a code, the seats are reached
    // through a subquery that turns it into the id.
    const std::string party = by == By::id ? "$1" : "(SELECT id FROM parties WHERE code = $1)";
    auto rows = db.query_all(std::vector<store::Statement>{
        {std::string("SELECT ") + PARTY_COLUMNS + " FROM parties WHERE " + (by == By::id ? "id" : "code") +
             " = $1 FOR UPDATE",
         {value}},
        {"SELECT member_key, player_name, holder, session, state, lagging, since_ms, quiet_until_ms "
         "FROM party_seats WHERE party_id = " +
             party + " ORDER BY position",
         {value}}});
    const store::Rows& row = rows[0];
    // No such party, or it ended while this call waited for the lock.
    if (row.empty()) return std::nullopt;
    PartyLedger::Locked locked;
    LedgerParty& p = locked.party;
    p.details.id = row.text(0, 0);
    p.details.code = row.text(0, 1);
    p.details.world = row.text(0, 2);
    p.details.hunt = row.text(0, 3);
    locked.creator_key = row.text(0, 4);
    locked.request_id = row.text(0, 5);
    if (!row.is_null(0, 6)) locked.empty_since = row.integer(0, 6);
    p.version = row.integer(0, 7);
    const store::Rows& seats = rows[1];
    // The vector's order is the roster order, and a full rewrite in commit numbers the positions
    // from it again.
    for (std::size_t i = 0; i < seats.size(); ++i) {
        p.seats.push_back(LedgerSeat{
            seats.text(i, 0), seats.text(i, 1), seats.is_null(i, 2) ? std::string() : seats.text(i, 2),
            seats.is_null(i, 3) ? 0 : static_cast<SessionId>(seats.integer(i, 3)), seat_state_from(seats.text(i, 4)),
            seats.integer(i, 5) != 0, seats.integer(i, 6), seats.is_null(i, 7) ? 0 : seats.integer(i, 7)});
    }
    return locked;
}

}  // namespace

// Expects a party that is locked, or inserted by this transaction, and already edited in memory.
// `only` must point at a seat that holds its new values, and may be given only when no other seat
// changed and none was added or removed, because other rows and all positions are then left alone.
LedgerChange PartyLedger::commit(store::Connection& db, Locked& locked, Json news, std::string about,
                                 const LedgerSeat* only) {
    LedgerParty& party = locked.party;
    const std::int64_t now_ms = _wall_ms();
    // The row, the news and the returned party carry the same number: a party locked at 7 is
    // stored, reported and returned as 8. since relies on these steps of one.
    ++party.version;
    const bool attached =
        std::any_of(party.seats.begin(), party.seats.end(), [](const LedgerSeat& s) { return !s.holder.empty(); });
    // empty_since is set only when the last holder goes and then kept, so later changes to an
    // unattended party do not restart its grace. Any held seat clears it.
    if (attached) locked.empty_since.reset();
    else if (!locked.empty_since) locked.empty_since = now_ms / 1000;
    // The writes go out with the commit: the node waits one round trip for
    // them all, however many changes the transaction makes (a sweep's).
    const bool one_seat = only && !party.ended;
    // The fixed parameters come first and the appended ones follow. With one seat, $1 to $10 are
    // its columns, so the version becomes $11 and empty_since $12; otherwise $1 is the party id
    // alone and the version becomes $2.
    std::vector<store::Value> values =
        one_seat ? seat_values(party.details.id, *only, now_ms) : std::vector<store::Value>{party.details.id};
    // Binds a value and returns its number in one step, so text and parameters cannot drift apart.
    // The order of calls decides the numbers.
    const auto placeholder = [&values](store::Value value) {
        values.push_back(std::move(value));
        return "$" + std::to_string(values.size());
    };
    const std::string version = placeholder(party.version);
    std::string sql;
    if (party.ended) {
        // An ended party has no row left to update, yet its last version still goes into
        // party_news below, so a node that replays the news learns of the end.
        sql = "WITH changed AS (DELETE FROM parties WHERE id = $1)";
    } else {
        sql = "WITH changed AS (UPDATE parties SET version = " + version + ", empty_since = " +
              placeholder(locked.empty_since ? store::Value(*locked.empty_since) : store::Value(std::nullopt)) +
              " WHERE id = $1), seat AS (";
        // The parts of one WITH statement run on the same snapshot in no fixed order. This is fine
        // for a single-row UPDATE, but a roster rewrite only deletes here and inserts in a second
        // statement.
        sql += one_seat ? "UPDATE party_seats SET player_name = $3, last_seen = $4, holder = $5, session = $6, "
                          "state = $7, lagging = $8, since_ms = $9, quiet_until_ms = $10 "
                          "WHERE party_id = $1 AND member_key = $2)"
                        : "DELETE FROM party_seats WHERE party_id = $1)";
    }
    // Null news is stored as an empty string, which since turns back into null.
    sql += " INSERT INTO party_news (party_id, version, about, news, party, created_ms) VALUES ($1, " + version;
    for (store::Value v : {store::Value(about), store::Value(news.is_null() ? std::string() : news.dump()),
                           store::Value(to_json(party).dump()), store::Value(now_ms)})
        sql += ", " + placeholder(std::move(v));
    db.defer(sql + ")", values);

    // Has to follow the statement above, which removed the old rows. An empty roster needs no
    // insert.
    if (!party.ended && !one_seat && !party.seats.empty()) {
        Json rows = Json::array();
        std::int64_t position = 0;
        for (const auto& seat : party.seats) {
            const bool held = !seat.holder.empty();
            // Same values as seat_values, plus the position. A JSON null becomes SQL NULL in the
            // recordset.
            rows.push_back(
                Json{{"position", position++},
                     {"member_key", seat.key},
                     {"player_name", seat.name},
                     {"last_seen", (seat.state == SeatState::online ? now_ms : seat.since_ms) / 1000},
                     {"holder", held ? Json(seat.holder) : Json()},
                     {"session", held ? Json(seat.session) : Json()},
                     {"state", seat_state_text(seat.state)},
                     {"lagging", seat.lagging ? 1 : 0},
                     {"since_ms", seat.since_ms},
                     {"quiet_until_ms", seat.state == SeatState::quiet ? Json(seat.quiet_until_ms) : Json()}});
        }
        // The whole roster travels as one JSON parameter, so the statement text stays the same for
        // one seat or many.
        db.defer(
            "INSERT INTO party_seats (party_id, position, member_key, player_name, last_seen, holder, session, state, "
            "lagging, since_ms, quiet_until_ms) "
            "SELECT $1, r.position, r.member_key, r.player_name, r.last_seen, r.holder, r.session, r.state, "
            "r.lagging, r.since_ms, r.quiet_until_ms FROM jsonb_to_recordset($2::jsonb) AS r(position BIGINT, "
            "member_key TEXT, player_name TEXT, last_seen BIGINT, holder TEXT, session BIGINT, state TEXT, "
            "lagging BIGINT, since_ms BIGINT, quiet_until_ms BIGINT)",
            {party.details.id, rows.dump()});
    }
    // The party is copied, so when sweep commits several changes to one party, each returned
    // change keeps the state as of its own version.
    return LedgerChange{party, std::move(news), std::move(about)};
}

// An empty result from `change` means refused or nothing to do. The transaction is then not
// committed, and whatever `change` altered in its in-memory copy is dropped.
std::optional<LedgerChange> PartyLedger::locked(const std::string& party_id, const Change& change) {
    auto db = connect();
    Transaction tx(*db);
    auto party = lock_party(*db, By::id, party_id);
    if (!party) return std::nullopt;
    auto done = change(*db, *party);
    if (done) tx.commit();
    return done;
}

// Refusals are thrown before tx.commit(), so a refused request stores nothing, not even a party
// row already inserted.
Entered PartyLedger::enter(const Identity& who, const PartyRequest& request, const SeatHolder& me) {
    auto db = connect();
    Transaction tx(*db);
    Entered entered;
    if (request.action == "create") {
        entered = create(*db, who, request, me);
    } else {
        auto party = lock_party(*db, By::code, request.code);
        if (!party) throw party::refusals::party_not_found();
        entered = join(*db, *party, who, me);
    }
    tx.commit();
    return entered;
}

Entered PartyLedger::create(store::Connection& db, const Identity& who, const PartyRequest& request,
                            const SeatHolder& me) {
    // The same request again (a reconnect): the party it made, never a second one.
    const store::Rows made =
        db.query("SELECT id FROM parties WHERE creator_key = $1 AND request_id = $2", {who.key, request.request_id});
    // Checked before the limit on parties, so a repeated request still gets in when the service is
    // full. If the party ended between the two reads, lock_party finds nothing and a new party is
    // made.
    if (!made.empty())
        if (auto party = lock_party(db, By::id, made.text(0, 0))) return join(db, *party, who, me);
    if (db.query("SELECT count(*) FROM parties").integer(0, 0) >= static_cast<std::int64_t>(_settings.max_parties))
        throw party::refusals::parties_busy();
    Locked locked;
    locked.party.details = PartyDetails{random_hex(16), {}, request.world, request.hunt, PARTY_CAPACITY};
    locked.creator_key = who.key;
    locked.request_id = request.request_id;
    // A code another party holds is drawn again; the insert itself is the check.
    for (;;) {
        // Only the code is drawn again, the id stays. On a clash the INSERT returns no row instead
        // of failing, which would have aborted the whole transaction.
        locked.party.details.code = party::invite_code(secure_random_bytes(8));
        const store::Rows taken = db.query(
            "INSERT INTO parties (id, code, world, hunt, creator_key, request_id, version) "
            "VALUES ($1, $2, $3, $4, $5, $6, 0) ON CONFLICT (code) DO NOTHING RETURNING id",
            {locked.party.details.id, locked.party.details.code, request.world, request.hunt, who.key,
             request.request_id});
        if (!taken.empty()) break;
    }
    locked.party.seats.push_back(
        LedgerSeat{who.key, who.player_name, me.holder, me.session, SeatState::online, false, _wall_ms(), 0});
    // The row was inserted with version 0, so this first change is version 1. It also writes the
    // creator's seat, and there is no news since nobody else is there to hear it.
    return Entered{commit(db, locked, nullptr, who.key), std::nullopt};
}

Entered PartyLedger::join(store::Connection& db, Locked& locked, const Identity& who, const SeatHolder& me) {
    LedgerParty& party = locked.party;
    auto mine =
        std::find_if(party.seats.begin(), party.seats.end(), [&](const LedgerSeat& s) { return s.key == who.key; });
    // A seat belongs to the identity that took it, under whatever name it
    // comes back with; a name held by any other member is never handed over.
    for (auto it = party.seats.begin(); it != party.seats.end(); ++it)
        if (it != mine && it->name == who.player_name) throw party::refusals::name_in_use();
    Entered entered;
    // Stays null for a new member, for a quiet seat and for one still online; only a return from
    // offline is announced.
    Json news;
    // A member taking its own seat again changes that row alone.
    const LedgerSeat* returning = mine == party.seats.end() ? nullptr : &*mine;
    if (!returning) {
        // Only new members count against the capacity, so a returning member gets its seat back in
        // a full party.
        if (party.seats.size() >= static_cast<std::size_t>(PARTY_CAPACITY)) throw party::refusals::room_full();
        party.seats.push_back(
            LedgerSeat{who.key, who.player_name, me.holder, me.session, SeatState::online, false, _wall_ms(), 0});
    } else {
        // The seat is being taken from another live connection. Once this commits, reports from
        // the old one no longer match in held and change nothing. The same holder and session
        // again replaces nobody.
        if (!mine->holder.empty() && (mine->holder != me.holder || mine->session != me.session))
            entered.replaced = SeatHolder{mine->holder, mine->session};
        if (mine->state == SeatState::offline) news = member_news("player_reconnected", party, *mine);
        // A seat that was still online keeps its online-since time when a newer connection takes
        // it.
        if (mine->state != SeatState::online) {
            mine->state = SeatState::online;
            mine->lagging = false;
            mine->since_ms = _wall_ms();
        }
        mine->name = who.player_name;
        mine->holder = me.holder;
        mine->session = me.session;
        // The news was built with the old name, and the member may have come back under a new one.
        if (!news.is_null()) news["player_name"] = mine->name;
    }
    entered.change = commit(db, locked, std::move(news), who.key, returning);
    return entered;
}

// Changes only a seat that `me` still holds. Reports that would change nothing return before
// commit, so they use up no version and store no news.
std::optional<LedgerChange> PartyLedger::report(const std::string& party_id, const std::string& key,
                                                const SeatHolder& me, Report what, std::int64_t rtt_ms,
                                                std::int64_t elapsed_ms) {
    return locked(party_id, [&](store::Connection& db, Locked& locked) -> std::optional<LedgerChange> {
        LedgerParty& party = locked.party;
        LedgerSeat* seat = held(locked, key, me);
        if (!seat) return std::nullopt;
        Json news;
        switch (what) {
            case Report::lagging:
            case Report::stable: {
                const bool lagging = what == Report::lagging;
                // Lag matters only while online, and only a switch is news: a second lagging
                // report in a row stops here.
                if (seat->state != SeatState::online || seat->lagging == lagging) return std::nullopt;
                seat->lagging = lagging;
                news = member_news(lagging ? "player_lagging" : "player_stable", party, *seat);
                news["rtt_ms"] = rtt_ms;
                break;
            }
            case Report::disconnected:
                if (seat->state == SeatState::offline) return std::nullopt;
                news = member_news("player_disconnected", party, *seat);
                news["elapsed_ms"] = elapsed_ms;
                seat->state = SeatState::offline;
                seat->lagging = false;
                // Dated back to when the silence began: 15000 ms of silence noticed at 100000
                // gives 85000. The holder stays, so the same connection can still report
                // reconnected.
                seat->since_ms = _wall_ms() - elapsed_ms;
                break;
            case Report::reconnected:
                if (seat->state == SeatState::online) return std::nullopt;
                // News only if the loss had been announced.
                if (seat->state == SeatState::offline) news = member_news("player_reconnected", party, *seat);
                seat->state = SeatState::online;
                seat->since_ms = _wall_ms();
                break;
        }
        return commit(db, locked, std::move(news), key, seat);
    });
}

// The fence for report, release and leave. All three values must match, so a member who
// reconnected on the same node under a new session is out of the old session's reach. The pointer
// is valid until the seats vector changes.
LedgerSeat* PartyLedger::held(Locked& locked, const std::string& key, const SeatHolder& me) {
    for (auto& s : locked.party.seats)
        if (s.key == key && s.holder == me.holder && s.session == me.session) return &s;
    return nullptr;
}

std::optional<LedgerChange> PartyLedger::release(const std::string& party_id, const std::string& key,
                                                 const SeatHolder& me, std::int64_t elapsed_ms) {
    return locked(party_id, [&](store::Connection& db, Locked& locked) -> std::optional<LedgerChange> {
        LedgerSeat* seat = held(locked, key, me);
        if (!seat) return std::nullopt;
        Json news;
        // A seat already offline was announced by report, so it gives no second news and keeps its
        // earlier since_ms, from which sweep counts the grace.
        if (seat->state == SeatState::online) {
            news = member_news("player_disconnected", locked.party, *seat);
            news["elapsed_ms"] = elapsed_ms;
            seat->since_ms = _wall_ms() - elapsed_ms;
        }
        if (seat->state != SeatState::offline) seat->state = SeatState::offline;
        seat->lagging = false;
        // Without a holder, sweep may give the seat up later. If this was the last held seat,
        // commit also starts the party's own grace.
        seat->holder.clear();
        seat->session = 0;
        return commit(db, locked, std::move(news), key, seat);
    });
}

std::optional<LedgerChange> PartyLedger::leave(const std::string& party_id, const std::string& key,
                                               const SeatHolder& me) {
    return locked(party_id, [&](store::Connection& db, Locked& locked) -> std::optional<LedgerChange> {
        LedgerSeat* seat = held(locked, key, me);
        if (!seat) return std::nullopt;
        // Built before the erase, after which `seat` no longer points at this member.
        Json news = member_news("player_left", locked.party, *seat);
        auto& seats = locked.party.seats;
        seats.erase(seats.begin() + (seat - seats.data()));
        // No `only` here: the seats behind the erased one move up, so the roster is written anew.
        return commit(db, locked, std::move(news), key);
    });
}

LedgerParty PartyLedger::read(const std::string& party_id) {
    auto db = connect();
    // Takes the same row lock as a change, so it waits for one in progress and sees its result.
    // There is nothing to commit.
    Transaction tx(*db);
    if (auto locked = lock_party(*db, By::id, party_id)) return locked->party;
    LedgerParty gone;
    gone.details.id = party_id;
    gone.ended = true;
    return gone;
}

std::vector<LedgerChange> PartyLedger::since(const std::string& party_id, std::int64_t version) {
    std::vector<LedgerChange> out;
    {
        auto db = connect();
        const store::Rows rows = db->query(
            "SELECT version, about, news, party FROM party_news WHERE party_id = $1 AND version > $2 ORDER BY version",
            {party_id, version});
        // Replay works only if the first kept change is the very next one. For a node at version
        // 5, rows starting at 6 are returned as they are, while rows starting at 8 mean 6 and 7
        // are gone, and the current party is sent instead.
        if (!rows.empty() && rows.integer(0, 0) == version + 1) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const std::string news = rows.text(i, 2);
                out.push_back(LedgerChange{party_from_json(Json::parse(rows.text(i, 3))),
                                           news.empty() ? Json() : Json::parse(news), rows.text(i, 1)});
            }
            return out;
        }
    }
    // The news that far back is gone (or there is none): the party as it is.
    LedgerParty now = read(party_id);
    // Empty when the caller is already up to date. The last field marks the change as a whole
    // state rather than one step.
    if (now.ended || now.version > version) out.push_back(LedgerChange{std::move(now), nullptr, {}, true});
    return out;
}

std::vector<std::string> PartyLedger::holders() {
    const store::Rows rows = connect()->query("SELECT DISTINCT holder FROM party_seats WHERE holder IS NOT NULL");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.text(i, 0));
    return out;
}

namespace {

std::vector<std::string> party_ids(store::Connection& db, std::string_view sql,
                                   const std::vector<store::Value>& values) {
    const store::Rows rows = db.query(sql, values);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows.size(); ++i) out.push_back(rows.text(i, 0));
    return out;
}

}  // namespace

std::vector<LedgerChange> PartyLedger::take_over(const std::string& holder) {
    std::vector<LedgerChange> out;
    // Only a list of candidates, read without locks; each party is judged again under its own lock
    // and committed in its own transaction.
    const auto ids = party_ids(*connect(), "SELECT DISTINCT party_id FROM party_seats WHERE holder = $1", {holder});
    for (const auto& id : ids) {
        // Under the party's lock the seats are read again: a second node
        // asking after the first finds them no longer held.
        auto change = locked(id, [&](store::Connection& db, Locked& locked) -> std::optional<LedgerChange> {
            const std::int64_t now = _wall_ms();
            bool changed = false;
            for (auto& s : locked.party.seats) {
                if (s.holder != holder) continue;
                changed = true;
                // Seats already offline keep their state and since_ms, since their loss was
                // announced and their grace is running.
                if (s.state == SeatState::online) {
                    s.state = SeatState::quiet;
                    s.since_ms = now;
                    s.quiet_until_ms = now + _settings.restart_quiet_ms;
                }
                s.lagging = false;
                s.holder.clear();
                s.session = 0;
            }
            if (!changed) return std::nullopt;
            // Several seats may have changed, so no `only`. News is null because going quiet is
            // not announced; the members hear of it from sweep if the quiet time runs out.
            return commit(db, locked, nullptr, {});
        });
        if (change) out.push_back(std::move(*change));
    }
    return out;
}

std::vector<LedgerChange> PartyLedger::sweep() {
    // One moment serves the searches and the checks under the lock, so a seat that falls due
    // during the sweep waits for the next one.
    const std::int64_t now = _wall_ms();
    std::vector<std::string> ids;
    // The three searches share one round trip: the janitor runs them every second, busy or not.
    for (const store::Rows& found : connect()->query_all(
             {{"SELECT DISTINCT party_id FROM party_seats WHERE state = 'quiet' AND quiet_until_ms <= $1", {now}},
              {"SELECT DISTINCT party_id FROM party_seats WHERE state = 'offline' AND holder IS NULL "
               "AND since_ms <= $1",
               {now - _settings.offline_member_ms}},
              {"SELECT id FROM parties WHERE empty_since <= $1", {(now - _settings.empty_party_ms) / 1000}}}))
        for (std::size_t i = 0; i < found.size(); ++i) ids.push_back(found.text(i, 0));
    // A party can turn up in several searches, or for several reasons, but is handled once.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<LedgerChange> out;
    for (const auto& id : ids) {
        auto db = connect();
        Transaction tx(*db);
        auto locked = lock_party(*db, By::id, id);
        if (!locked) continue;
        // Checked again under the lock: another node may have swept it first.
        auto& seats = locked->party.seats;
        // Each due seat gets its own commit and version: a party at 7 with two expired quiet seats
        // yields 8 and 9, all stored by the one tx.commit() below.
        for (auto it = seats.begin(); it != seats.end();) {
            if (it->state == SeatState::quiet && it->quiet_until_ms <= now) {
                it->state = SeatState::offline;
                Json news = member_news("player_disconnected", locked->party, *it);
                // Clamped at zero, as since_ms may have been stamped by another node's clock.
                news["elapsed_ms"] = std::max<std::int64_t>(0, now - it->since_ms);
                out.push_back(commit(*db, *locked, std::move(news), it->key, &*it));
            }
            // Also reached by a seat just moved from quiet to offline. Its since_ms was not reset,
            // so its grace counts from when it went quiet, and it can be announced and given up in
            // the same pass.
            if (it->state == SeatState::offline && it->holder.empty() &&
                it->since_ms <= now - _settings.offline_member_ms) {
                Json news = member_news("player_left", locked->party, *it);
                // Copied out before the erase destroys the seat. The erase returns the next seat,
                // hence the `continue` past the increment.
                std::string key = it->key;
                it = seats.erase(it);
                out.push_back(commit(*db, *locked, std::move(news), std::move(key)));
                continue;
            }
            ++it;
        }
        // empty_since is in whole seconds, so the limit is too: now 100500 with a grace of 60000
        // gives 40, and a party empty since 40 or earlier ends. Checked after the seats, whose
        // commits may have set the value.
        if (locked->empty_since && *locked->empty_since <= (now - _settings.empty_party_ms) / 1000) {
            locked->party.ended = true;
            out.push_back(commit(*db, *locked, nullptr, {}));
        }
        tx.commit();
    }
    return out;
}

void PartyLedger::forget_news(std::int64_t keep_ms) {
    // A node whose version lies before the dropped rows gets the whole party from since instead.
    connect()->run("DELETE FROM party_news WHERE created_ms < $1", {_wall_ms() - keep_ms});
}

std::int64_t PartyLedger::party_count() { return connect()->query("SELECT count(*) FROM parties").integer(0, 0); }

}  // namespace wvl::cluster
