/*
 * Keeps the session maps in step: seating fills the connections, signing in adds the account
 * binding in both directions, and forgetting a session removes it from each map.
 */
#include "server/party/account_sessions.h"

#include <algorithm>

namespace wvl::party {

std::vector<std::pair<AccountSessions::Id, AccountSessions::Connection>> AccountSessions::signed_in(
    Id id, const accounts::AccountRecord* account) {
    _signed_in.insert(id);
    std::vector<std::pair<Id, Connection>> replaced;
    if (!account) return replaced;
    _account_of[id] = *account;
    auto& mine = _by_account[account->id];
    // The older ids leave the account's list only; their other entries stay until forget() runs
    // for them.
    if (account->max_sessions == 1) {
        for (Id older : mine) {
            auto it = _connections.find(older);
            if (it != _connections.end()) replaced.emplace_back(older, it->second);
        }
        mine.clear();
    }
    mine.push_back(id);
    return replaced;
}

bool AccountSessions::forget(Id id) {
    const bool was_signed_in = _signed_in.erase(id) > 0;
    _connections.erase(id);
    auto account = _account_of.find(id);
    if (account == _account_of.end()) return was_signed_in;
    auto mine = _by_account.find(account->second.id);
    if (mine != _by_account.end()) {
        // For a session already replaced this erases nothing, and the newer session keeps the list
        // alive. A list left empty is dropped, so account_ids() names only accounts with sessions.
        std::erase(mine->second, id);
        if (mine->second.empty()) _by_account.erase(mine);
    }
    _account_of.erase(account);
    return was_signed_in;
}

PeerConnection* AccountSessions::find(Id id) const {
    auto it = _connections.find(id);
    return it == _connections.end() ? nullptr : it->second.get();
}

std::vector<std::string> AccountSessions::account_ids() const {
    std::vector<std::string> ids;
    ids.reserve(_by_account.size());
    for (const auto& [account, sessions] : _by_account) ids.push_back(account);
    return ids;
}

}  // namespace wvl::party
