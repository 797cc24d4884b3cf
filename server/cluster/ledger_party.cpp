// The ledger's records in memory and as text: for the bus and the news table.

#include <stdexcept>

#include "core/text.h"
#include "server/cluster/party_ledger.h"

namespace wvl::cluster {

const char* seat_state_text(SeatState state) {
    switch (state) {
        case SeatState::online: return "online";
        case SeatState::quiet: return "quiet";
        case SeatState::offline: return "offline";
    }
    return "offline";
}

// Unknown text reads as offline instead of failing, so a misspelt state is not noticed here.
SeatState seat_state_from(const std::string& text) {
    if (text == "online") return SeatState::online;
    if (text == "quiet") return SeatState::quiet;
    return SeatState::offline;
}

std::string random_hex(std::size_t bytes) { return to_hex(secure_random_bytes(bytes)); }

// The result points into `seats`, so it is good only until that vector changes or the party goes;
// null when no seat has the key.
const LedgerSeat* LedgerParty::seat_of(const std::string& key) const {
    for (const auto& s : seats)
        if (s.key == key) return &s;
    return nullptr;
}

// Each seat is an array without field names, so place is meaning: key at 0 up to quiet_until_ms at
// 7. party_from_json() reads the same places, and the two must change together.
Json to_json(const LedgerParty& party) {
    Json seats = Json::array();
    for (const auto& s : party.seats)
        seats.push_back(Json::array(
            {s.key, s.name, s.holder, s.session, seat_state_text(s.state), s.lagging, s.since_ms, s.quiet_until_ms}));
    return Json{{"id", party.details.id},     {"code", party.details.code}, {"world", party.details.world},
                {"hunt", party.details.hunt}, {"version", party.version},   {"ended", party.ended},
                {"seats", std::move(seats)}};
}

// at() and get() throw on a missing field or a wrong type, so a party comes back whole or not at
// all.
LedgerParty party_from_json(const Json& json) {
    LedgerParty party;
    party.details.id = json.at("id").get<std::string>();
    party.details.code = json.at("code").get<std::string>();
    party.details.world = json.at("world").get<std::string>();
    party.details.hunt = json.at("hunt").get<std::string>();
    party.version = json.at("version").get<std::int64_t>();
    party.ended = json.at("ended").get<bool>();
    for (const auto& s : json.at("seats")) {
        // Checked before the seat is added: exactly PARTY_CAPACITY seats pass, and one more
        // refuses the whole party.
        if (party.seats.size() >= static_cast<std::size_t>(PARTY_CAPACITY)) throw std::runtime_error("six seats");
        party.seats.push_back(LedgerSeat{s.at(0).get<std::string>(), s.at(1).get<std::string>(),
                                         s.at(2).get<std::string>(), s.at(3).get<SessionId>(),
                                         seat_state_from(s.at(4).get<std::string>()), s.at(5).get<bool>(),
                                         s.at(6).get<std::int64_t>(), s.at(7).get<std::int64_t>()});
    }
    return party;
}

}  // namespace wvl::cluster
