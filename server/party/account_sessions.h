#pragma once

// The signed-in connections and, in accounts mode, whose they are: the one
// place that answers "which connection is session N" and "which sessions
// does account A hold". Kept by the book's thread alone.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "server/account_store.h"
#include "server/party/peer_connection.h"

namespace wvl::party {

class AccountSessions {
public:
    using Id = std::uint64_t;
    using Connection = std::shared_ptr<PeerConnection>;

    // Seats a connection before it enters a party, so what the party tells
    // it on entry reaches it; `unseat` takes it back if the entry fails.
    void seat(Id id, Connection connection) { _connections[id] = std::move(connection); }
    void unseat(Id id) { _connections.erase(id); }

    // The sign-in is complete. With an account, binds the session to it and,
    // for an account of one session, returns the older sessions it replaces
    // (unbound here; the caller closes them).
    std::vector<std::pair<Id, Connection>> signed_in(Id id, const accounts::AccountRecord* account);

    // Whether `id` had signed in; forgets it either way.
    bool forget(Id id);

    // The connection of a seated session, or null.
    PeerConnection* find(Id id) const;
    bool seated(Id id) const { return _connections.count(id) > 0; }
    std::size_t count() const { return _connections.size(); }

    bool has_accounts() const { return !_account_of.empty(); }
    // The accounts that hold sessions now.
    std::vector<std::string> account_ids() const;
    // Each session bound to an account, with the account as it signed in.
    const std::unordered_map<Id, accounts::AccountRecord>& accounts_by_session() const { return _account_of; }

private:
    std::unordered_map<Id, Connection> _connections;
    std::unordered_set<Id> _signed_in;
    std::unordered_map<Id, accounts::AccountRecord> _account_of;
    std::unordered_map<std::string, std::vector<Id>> _by_account;
};

}  // namespace wvl::party
