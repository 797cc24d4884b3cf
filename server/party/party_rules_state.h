#pragma once

// What PartyRules keeps of each party and member, shared by the files that
// implement the rules (party_rules.cpp, party_presence.cpp, party_roster.cpp,
// party_restart.cpp); no other file includes it.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "server/party/party_rules.h"

namespace wvl::party {

struct PartyRules::Member {
    std::string name;
    std::string key;  // identity that holds the seat
    std::optional<SessionId> session;
    bool online = true;
    Millis last_heard = 0;
    Millis online_since = 0;
    Millis offline_since = 0;
    MemberFigures figures;
    LagWatch lag;
    // Offline since the server started and not announced as gone: a return
    // within the restart's quiet time is news to nobody.
    bool unannounced = false;
};

struct PartyRules::Party {
    PartyDetails details;
    std::string creator_key;
    std::string request_id;
    std::string request_key;      // identity + request id that made it
    std::vector<Member> members;  // in order of arrival: the roster's order
    std::optional<Millis> empty_since;

    Member* by_session(SessionId session) {
        for (auto& m : members)
            if (m.session == session) return &m;
        return nullptr;
    }
    bool attached() const {
        return std::any_of(members.begin(), members.end(), [](const Member& m) { return m.session.has_value(); });
    }
};

}  // namespace wvl::party
