#pragma once

// The party journal's writes off the book's thread: each change is copied
// and handed, in the order the rules made it, to the one database thread,
// which writes it to the journal behind (the party database). The book never
// waits on the disk or on another writer's lock.

#include <asio/thread_pool.hpp>

#include <string>

#include "server/party/party_rules.h"

namespace wvl::party {

class JournalWriter : public PartyJournal {
public:
    // `thread` must be a pool of one thread, so writes keep their order;
    // `journal` must outlive its work there.
    JournalWriter(PartyJournal& journal, asio::thread_pool& thread) : _journal(journal), _thread(thread) {}

    void save(const SavedParty& party) override;
    void remove(const std::string& party_id) override;
    void retry() override;

private:
    PartyJournal& _journal;
    asio::thread_pool& _thread;
};

}  // namespace wvl::party
