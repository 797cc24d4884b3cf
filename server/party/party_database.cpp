#include "server/party/party_database.h"

#include "core/platform/system.h"
#include "server/store.h"
#include "server/store_schema.h"

namespace wvl::party {

namespace {

using store::Backend;
using store::Transaction;

constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS parties (
    id TEXT PRIMARY KEY,
    code TEXT UNIQUE NOT NULL,
    world TEXT NOT NULL,
    hunt TEXT NOT NULL,
    creator_key TEXT NOT NULL,
    request_id TEXT NOT NULL,
    empty_since INTEGER
);
CREATE TABLE IF NOT EXISTS party_seats (
    party_id TEXT NOT NULL REFERENCES parties (id) ON DELETE CASCADE,
    position INTEGER NOT NULL,
    member_key TEXT NOT NULL,
    player_name TEXT NOT NULL,
    last_seen INTEGER NOT NULL,
    PRIMARY KEY (party_id, position)
);
)sql";

}  // namespace

PartyDatabase::PartyDatabase(const std::filesystem::path& path, Note note)
    : _source(store::open_source(path)), _note(std::move(note)) {
    if (_source->backend() == Backend::postgresql) {
        store::check_postgresql_schema(*_source->connect());
        return;
    }
    if (path.has_parent_path()) platform::create_private_directories(path.parent_path());
    // A process crash loses nothing; a power cut at most the last changes,
    // never the file. Parties are worth no disk wait on the network thread.
    _db = _source->connect(store::Durability::normal);
    Transaction tx(*_db, true);
    _db->script(SCHEMA);
    tx.commit();
}

PartyDatabase::~PartyDatabase() {
    // A stop after an outage: one more try for the changes still kept,
    // quietly, since whoever hears the notes may already be gone.
    std::lock_guard lock(_mutex);
    _note = nullptr;
    if (!_unsaved.empty()) flush();
}

std::shared_ptr<store::Connection> PartyDatabase::connection() {
    return _db ? _db : _source->connect(store::Durability::normal);
}

void PartyDatabase::apply(store::Connection& db, const std::string& party_id, const Change& change) {
    // The party's row is written (and so locked) first: two servers saving
    // one party take turns, and each leaves the seats of its own whole state.
    Transaction tx(db, true, store::Durability::normal);
    if (!change) {
        db.run("DELETE FROM parties WHERE id = $1", {party_id});
        tx.commit();
        return;
    }
    const SavedParty& party = *change;
    db.run(
        "INSERT INTO parties (id, code, world, hunt, creator_key, request_id, empty_since) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (id) DO UPDATE SET empty_since = excluded.empty_since",
        {party.details.id, party.details.code, party.details.world, party.details.hunt, party.creator_key,
         party.request_id, party.empty_since ? store::Value(*party.empty_since) : store::Value(std::nullopt)});
    db.run("DELETE FROM party_seats WHERE party_id = $1", {party.details.id});
    std::int64_t position = 0;
    for (const auto& seat : party.seats) {
        db.run(
            "INSERT INTO party_seats (party_id, position, member_key, player_name, last_seen) "
            "VALUES ($1, $2, $3, $4, $5)",
            {party.details.id, position++, seat.key, seat.player_name, seat.last_seen});
    }
    tx.commit();
}

void PartyDatabase::write(const std::string& party_id, Change change) {
    std::lock_guard lock(_mutex);
    // A newer state replaces an unsaved older one: only the latest counts.
    _unsaved[party_id] = std::move(change);
    flush();
}

void PartyDatabase::flush() {
    std::shared_ptr<store::Connection> db;
    try {
        db = connection();
    } catch (const std::exception& e) {
        const auto& [id, first] = *_unsaved.begin();
        if (_note) _note("party " + (first ? first->details.code : id) + " not saved: " + e.what());
        return;
    }
    for (auto it = _unsaved.begin(); it != _unsaved.end();) {
        try {
            apply(*db, it->first, it->second);
            it = _unsaved.erase(it);
        } catch (const std::exception& e) {
            // The party lives on in memory; only its survival of a restart is at stake.
            const std::string what = it->second ? it->second->details.code : it->first;
            if (_note) _note("party " + what + " not saved: " + e.what());
            // A party the database refuses for its own sake (a sixth seat, a
            // code another server took) is not tried again. Anything else (a
            // lost link, a lock not had in time) is, whole, with the next
            // change; the rest wait with it rather than each waiting in turn.
            if (store::is_refusal(e)) {
                it = _unsaved.erase(it);
                continue;
            }
            break;
        }
    }
}

void PartyDatabase::save(const SavedParty& party) { write(party.details.id, party); }

void PartyDatabase::remove(const std::string& party_id) { write(party_id, std::nullopt); }

void PartyDatabase::retry() {
    std::lock_guard lock(_mutex);
    if (!_unsaved.empty()) flush();
}

std::vector<SavedParty> PartyDatabase::load() {
    std::vector<SavedParty> out;
    std::map<std::string, std::size_t> index;
    auto db = connection();
    const bool shared = db->backend() == Backend::postgresql;
    const auto parties = db->query(std::string("SELECT id, code, world, hunt, creator_key, request_id, empty_since "
                                               "FROM parties ORDER BY ") +
                                   (shared ? "made" : "rowid"));
    for (std::size_t row = 0; row < parties.size(); ++row) {
        const std::string id = parties.text(row, 0);
        try {
            // Read back through the client's own validator: a row that was
            // changed by hand into something no client accepts stays unused.
            Json details = Json{{"id", id},
                                {"code", parties.text(row, 1)},
                                {"world", parties.text(row, 2)},
                                {"hunt", parties.text(row, 3)}};
            SavedParty party;
            party.details = party_details(details);
            if (party.details.code != parties.text(row, 1)) throw ValidationError("código fora da forma canônica");
            party.creator_key = parties.text(row, 4);
            party.request_id = parties.text(row, 5);
            if (!parties.is_null(row, 6)) party.empty_since = parties.integer(row, 6);
            index[id] = out.size();
            out.push_back(std::move(party));
        } catch (const ValidationError& e) {
            if (_note) _note("saved party " + id + " skipped: " + e.what());
        }
    }
    const auto seats =
        db->query("SELECT party_id, member_key, player_name, last_seen FROM party_seats ORDER BY party_id, position");
    for (std::size_t row = 0; row < seats.size(); ++row) {
        auto it = index.find(seats.text(row, 0));
        if (it == index.end()) continue;
        out[it->second].seats.push_back(SavedSeat{seats.text(row, 1), seats.text(row, 2), seats.integer(row, 3)});
    }
    return out;
}

}  // namespace wvl::party
