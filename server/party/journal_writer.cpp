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

}  // namespace wvl::party
