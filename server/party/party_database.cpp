/*
 * Stores parties in two SQLite tables, one row per party and one per seat, and reads them back as
 * SavedParty values. save and remove both run through write, which wraps the change in a
 * transaction and turns a std::exception into a note instead of passing it to the caller. load and
 * the constructor have no such guard and let database errors through.
 */
#include "server/party/party_database.h"

#include <map>

#include "core/platform/system.h"
#include "server/sqlite.h"

namespace wvl::party {

namespace {

using sqlite::Transaction;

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

PartyDatabase::PartyDatabase(const std::filesystem::path& path, Note note) : _note(std::move(note)) {
    if (path.has_parent_path()) platform::create_private_directories(path.parent_path());
    // A process crash loses nothing; a power cut at most the last changes,
    // never the file. Parties are worth no disk wait on the network thread.
    _db = sqlite::open_store(path, sqlite::Durability::normal);
    Transaction tx(*_db, Transaction::Kind::immediate);
    _db->exec(SCHEMA);
    tx.commit();
}

PartyDatabase::~PartyDatabase() = default;

void PartyDatabase::write(const std::string& what, const std::function<void()>& work) {
    try {
        // Immediate takes SQLite's write lock at the start, so a busy database fails before `work`
        // has changed anything. If `work` throws, commit is not reached.
        Transaction tx(*_db, Transaction::Kind::immediate);
        work();
        tx.commit();
    } catch (const std::exception& e) {
        // The party lives on in memory; only its survival of a restart is at stake.
        if (_note) _note("party " + what + " not saved: " + e.what());
    }
}

void PartyDatabase::save(const SavedParty& party) {
    write(party.details.code, [&] {
        // On a known id only empty_since changes; code, world, hunt and creator keep their first
        // values. A code already used under another id breaks the UNIQUE rule instead, and the
        // whole save fails.
        auto upsert = _db->prepare(
            "INSERT INTO parties (id, code, world, hunt, creator_key, request_id, empty_since) "
            "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET empty_since = excluded.empty_since");
        upsert.bind(1, party.details.id)
            .bind(2, party.details.code)
            .bind(3, party.details.world)
            .bind(4, party.details.hunt)
            .bind(5, party.creator_key)
            .bind(6, party.request_id);
        // An unbound parameter is NULL in SQLite, which is how a party without an empty_since is
        // stored.
        if (party.empty_since) upsert.bind(7, *party.empty_since);
        upsert.run();
        // The seats are replaced as a whole, so positions run from 0 without gaps in roster order
        // and members who left disappear.
        _db->prepare("DELETE FROM party_seats WHERE party_id = ?").bind(1, party.details.id).run();
        std::int64_t position = 0;
        for (const auto& seat : party.seats) {
            _db->prepare(
                   "INSERT INTO party_seats (party_id, position, member_key, player_name, last_seen) "
                   "VALUES (?, ?, ?, ?, ?)")
                .bind(1, party.details.id)
                .bind(2, position++)
                .bind(3, seat.key)
                .bind(4, seat.player_name)
                .bind(5, seat.last_seen)
                .run();
        }
    });
}

void PartyDatabase::remove(const std::string& party_id) {
    // Deletes only the party row; its seats go by ON DELETE CASCADE, which SQLite applies only
    // while foreign keys are enabled.
    write(party_id, [&] { _db->prepare("DELETE FROM parties WHERE id = ?").bind(1, party_id).run(); });
}

std::vector<SavedParty> PartyDatabase::load() {
    std::vector<SavedParty> out;
    // Party id to its place in `out`, so that a seat row finds its party.
    std::map<std::string, std::size_t> index;
    auto parties = _db->prepare(
        "SELECT id, code, world, hunt, creator_key, request_id, empty_since IS NULL, empty_since FROM parties "
        "ORDER BY rowid");
    while (parties.step()) {
        const std::string id = parties.text(0);
        try {
            // Read back through the client's own validator: a row that was
            // changed by hand into something no client accepts stays unused.
            Json details =
                Json{{"id", id}, {"code", parties.text(1)}, {"world", parties.text(2)}, {"hunt", parties.text(3)}};
            SavedParty party;
            party.details = party_details(details);
            if (party.details.code != parties.text(1)) throw ValidationError("código fora da forma canônica");
            party.creator_key = parties.text(4);
            party.request_id = parties.text(5);
            // Column 6 is the IS NULL test: 0 means a time is stored, and without one empty_since
            // stays unset.
            if (parties.integer(6) == 0) party.empty_since = parties.integer(7);
            index[id] = out.size();
            out.push_back(std::move(party));
        } catch (const ValidationError& e) {
            if (_note) _note("saved party " + id + " skipped: " + e.what());
        }
    }
    auto seats = _db->prepare(
        "SELECT party_id, member_key, player_name, last_seen FROM party_seats ORDER BY party_id, position");
    while (seats.step()) {
        auto it = index.find(seats.text(0));
        // Seats of a skipped party have no entry here and are passed over.
        if (it == index.end()) continue;
        out[it->second].seats.push_back(SavedSeat{seats.text(1), seats.text(2), seats.integer(3)});
    }
    return out;
}

}  // namespace wvl::party
