#pragma once

// Parties kept in the server's SQLite database, so that a restart (a crash,
// a power cut, an upgrade) loses none: PartyRules tells it of every lasting
// change and reads the parties back at start. One transaction per change in
// write-ahead-log mode: a crash loses at most the last change and never
// leaves the file unreadable.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/party/party_rules.h"

namespace wvl::sqlite {
class Database;
}

namespace wvl::party {

class PartyDatabase : public PartyJournal {
public:
    using Note = std::function<void(const std::string&)>;

    // Opens (or creates) the file and its party tables; database errors pass
    // through. `note` hears of writes that failed and rows that were skipped.
    PartyDatabase(const std::filesystem::path& path, Note note = {});
    ~PartyDatabase() override;
    PartyDatabase(const PartyDatabase&) = delete;
    PartyDatabase& operator=(const PartyDatabase&) = delete;

    void save(const SavedParty& party) override;
    void remove(const std::string& party_id) override;

    // Every saved party, seats in roster order. A row that no longer reads as
    // a valid party is skipped (and named to `note`) but left in the file.
    std::vector<SavedParty> load();

private:
    void write(const std::string& what, const std::function<void()>& work);

    std::unique_ptr<sqlite::Database> _db;
    Note _note;
};

}  // namespace wvl::party
