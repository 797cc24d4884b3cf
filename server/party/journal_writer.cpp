#include "server/party/journal_writer.h"

#include <asio/post.hpp>

namespace wvl::party {

// The journal behind reports its own failures; nothing is thrown back here.
void JournalWriter::save(const SavedParty& party) {
    asio::post(_thread, [&journal = _journal, party] { journal.save(party); });
}

void JournalWriter::remove(const std::string& party_id) {
    asio::post(_thread, [&journal = _journal, party_id] { journal.remove(party_id); });
}

// Behind the changes already handed on, so the order holds.
void JournalWriter::retry() {
    asio::post(_thread, [&journal = _journal] { journal.retry(); });
}

}  // namespace wvl::party
