#pragma once

// A roster's wire line, written member by member as the wire writer lays a
// roster message out, without building a document: the book writes one for
// every roster request.

#include <cstdint>
#include <string>

#include "server/party/party_rules.h"

namespace wvl::party {

struct RosterEntry {
    const std::string& name;
    bool online;
    bool lagging;
    std::int64_t last_seen_ms;
    std::int64_t uptime_seconds;
    const MemberFigures& figures;
};

void begin_roster_line(std::string& out, const std::string& party_id);
void append_roster_entry(std::string& out, bool first, const RosterEntry& entry);
void end_roster_line(std::string& out, std::int64_t room_count);

}  // namespace wvl::party
