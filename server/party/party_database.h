#pragma once

// Parties kept in the server's database (its SQLite file, or PostgreSQL:
// store.h), so that a restart (a crash, a power cut, an upgrade) loses none:
// PartyRules tells it of every lasting change and reads the parties back at
// start. One transaction per change: a crash loses at most the last change
// and never leaves the books unreadable. A change the database refused
// (PostgreSQL away) is kept and written again, whole, before the next one
// or when retried, so the books catch up once the database is back and hold no change twice.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/party/party_rules.h"

namespace wvl::store {
class Connection;
class Source;
}  // namespace wvl::store

namespace wvl::party {

class PartyDatabase : public PartyJournal {
public:
    using Note = std::function<void(const std::string&)>;

    // Opens (or creates) the file and its party tables, or checks a
    // PostgreSQL database's schema version; database errors pass through.
    // `note` hears of writes that failed and rows that were skipped.
    PartyDatabase(const std::filesystem::path& path, Note note = {});
    ~PartyDatabase() override;
    PartyDatabase(const PartyDatabase&) = delete;
    PartyDatabase& operator=(const PartyDatabase&) = delete;

    void save(const SavedParty& party) override;
    void remove(const std::string& party_id) override;
    void retry() override;

    // Every saved party, seats in roster order. A row that no longer reads as
    // a valid party is skipped (and named to `note`) but left in the file.
    std::vector<SavedParty> load();

private:
    // The change to write for a party: its whole state, or its removal.
    using Change = std::optional<SavedParty>;
    void write(const std::string& party_id, Change change);
    // Writes the kept changes in order of party id; the caller holds _mutex.
    void flush();
    void apply(store::Connection& db, const std::string& party_id, const Change& change);
    std::shared_ptr<store::Connection> connection();

    std::shared_ptr<store::Source> _source;
    std::shared_ptr<store::Connection> _db;  // SQLite's, kept open; PostgreSQL's come from its pool
    Note _note;
    std::mutex _mutex;
    std::map<std::string, Change> _unsaved;  // by party id, the latest change not yet written
};

}  // namespace wvl::party
