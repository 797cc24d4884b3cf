#pragma once

// The roster figures a node sends the nodes of its members' mates every
// half second, as plain lines: far cheaper to write and read on the book's
// thread than a document, for the busiest message between the nodes.
//   F
//   <party id> <member key> <rtt> <avg> <jitter> <loss tenths> <last seen ms> <uptime s> <party version>
// one line per member. Ids and keys are the server's own (hex, UUIDs);
// one holding a space or a line break is never written.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "server/party/party_rules.h"

namespace wvl::cluster {

struct FiguresEntry {
    std::string_view party_id;
    std::string_view key;
    party::MemberFigures figures;
    std::int64_t last_seen_ms = 0;
    std::int64_t uptime_s = 0;
    std::int64_t version = 0;
};

inline constexpr std::string_view FIGURES_HEAD = "F\n";

bool is_figures_payload(std::string_view payload);
// Appends the entry's line; false (nothing appended) for an id or key that
// would not read back.
bool append_figures_line(std::string& out, const FiguresEntry& entry);
// Calls `each` for every line after the head; false at the first line that
// does not read (the lines before it were given).
bool read_figures_lines(std::string_view payload, const std::function<void(const FiguresEntry&)>& each);

}  // namespace wvl::cluster
