#pragma once

// The lines a party server reads and writes most, without a JSON document:
// the real client's heartbeat in the one form it sends, and the `pong`
// answering it. Anything else goes the general way (parse_line and
// encode_message), and both ways give the same bytes and figures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/party/party_rules.h"

namespace wvl::party {

struct HeartbeatLine {
    std::int64_t seq = 0;
    MemberFigures figures;
};

// The heartbeat in exactly the client's form ({"type": "heartbeat", "seq":
// N, "metrics": {"rtt_ms": .., "avg_rtt_ms": .., "jitter_ms": ..,
// "loss_pct": ..}} with plain decimal numbers); nothing for any other line.
std::optional<HeartbeatLine> read_heartbeat_line(std::string_view line);

// Appends the `pong` line (with its line feed) for a heartbeat's integer seq.
void append_pong_line(std::string& out, std::int64_t seq);

// Appends a whole number as JSON writes it.
void append_integer(std::string& out, std::int64_t value);

}  // namespace wvl::party
