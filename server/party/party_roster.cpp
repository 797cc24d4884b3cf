// PartyRules: the roster as a message and as its wire line.

#include "core/number_text.h"
#include "server/party/fast_lines.h"
#include "server/party/roster_line.h"

#include "server/party/party_rules_state.h"

namespace wvl::party {

// The caller passes `now` in so that every member of one roster is measured at the same instant.
// Differences are clamped at 0, so a time ahead of `now` never shows as negative. Uptime drops the
// rest of the division: 2999 ms online gives 2 seconds.
Json PartyRules::entry(const Member& m, Millis now) const {
    Json e = Json::object();
    e["name"] = m.name;
    e["online"] = m.online;
    e["lagging"] = m.lag.lagging;
    e["rtt_ms"] = m.figures.rtt_ms;
    e["last_seen_ms"] = std::max<Millis>(0, now - m.last_heard);
    e["uptime_seconds"] = m.online ? std::max<Millis>(0, now - m.online_since) / 1000 : 0;
    e["avg_rtt_ms"] = m.figures.avg_rtt_ms;
    e["jitter_ms"] = m.figures.jitter_ms;
    e["loss_pct"] = m.figures.loss_pct;
    return e;
}

Json PartyRules::roster(SessionId session) const {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return nullptr;
    // at() throws if a seat names a party that is gone, so no seat may outlive its party.
    const Party& party = *_parties.at(seat->second);
    const Millis now = _clock();
    Json players = Json::array();
    for (const auto& m : party.members) players.push_back(entry(m, now));
    Json message = Json::object();
    message["type"] = "roster";
    message["party_id"] = party.details.id;
    message["players"] = std::move(players);
    message["room_count"] = party.members.size();
    return message;
}

// The line is built from fixed text in three steps: begin, one append per member, end. A field
// added to entry() or roster() has to be added here too, or the two forms drift apart.
void begin_roster_line(std::string& out, const std::string& party_id) {
    out += R"({"type": "roster", "party_id": )";
    append_json_string(out, party_id);
    out += R"(, "players": [)";
}

void append_roster_entry(std::string& out, bool first, const RosterEntry& m) {
    // The separator goes in front of every entry but the first, so no comma trails before the
    // closing bracket.
    out += first ? R"({"name": )" : R"(, {"name": )";
    append_json_string(out, m.name);
    out += m.online ? R"(, "online": true)" : R"(, "online": false)";
    out += m.lagging ? R"(, "lagging": true)" : R"(, "lagging": false)";
    out += R"(, "rtt_ms": )";
    append_integer(out, m.figures.rtt_ms);
    out += R"(, "last_seen_ms": )";
    append_integer(out, m.last_seen_ms);
    out += R"(, "uptime_seconds": )";
    append_integer(out, m.uptime_seconds);
    out += R"(, "avg_rtt_ms": )";
    append_integer(out, m.figures.avg_rtt_ms);
    out += R"(, "jitter_ms": )";
    append_integer(out, m.figures.jitter_ms);
    out += R"(, "loss_pct": )";
    out += one_decimal_text(m.figures.loss_pct);
    out += '}';
}

// `room_count` is the number of seats, offline members included. The newline ends the message on
// the wire.
void end_roster_line(std::string& out, std::int64_t room_count) {
    out += R"(], "room_count": )";
    append_integer(out, room_count);
    out += "}\n";
}

// The seat is looked up before anything is written, so a false return leaves `out` as it was.
bool PartyRules::append_roster_line(SessionId session, std::string& out) const {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return false;
    const Party& party = *_parties.at(seat->second);
    const Millis now = _clock();
    // Member by member as entry() and the wire writer lay them out.
    begin_roster_line(out, party.details.id);
    bool first = true;
    for (const auto& m : party.members) {
        append_roster_entry(out, first,
                            RosterEntry{m.name, m.online, m.lag.lagging, std::max<Millis>(0, now - m.last_heard),
                                        m.online ? std::max<Millis>(0, now - m.online_since) / 1000 : 0, m.figures});
        first = false;
    }
    end_roster_line(out, static_cast<std::int64_t>(party.members.size()));
    return true;
}

}  // namespace wvl::party
