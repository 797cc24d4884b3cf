// PartyRules: the journal of lasting changes, and the parties put back
// after a restart.

#include <utility>

#include "server/party/party_rules_state.h"

namespace wvl::party {

void PartyRules::keep_in(PartyJournal& journal, WallClock wall) {
    _journal = &journal;
    _wall = std::move(wall);
}

void PartyRules::journal(const Party& party) {
    if (!_journal) return;
    const Millis now = _clock();
    const std::int64_t wall = _wall();
    auto seconds_ago = [&](Millis at) { return wall - std::max<Millis>(0, now - at) / 1000; };
    SavedParty saved{party.details, party.creator_key, party.request_id, {}, std::nullopt};
    for (const auto& m : party.members) saved.seats.push_back(SavedSeat{m.key, m.name, seconds_ago(m.last_heard)});
    if (party.empty_since) saved.empty_since = seconds_ago(*party.empty_since);
    _journal->save(saved);
}

void PartyRules::restore(const std::vector<SavedParty>& saved) {
    const Millis now = _clock();
    const std::int64_t wall = _wall ? _wall() : 0;
    for (const auto& s : saved) {
        if (_parties.count(s.details.id) || _by_code.count(s.details.code)) continue;
        // A party somebody was attached to when the process ended counts as
        // empty from now; one that was already empty keeps its own count.
        Millis empty_since = now;
        if (s.empty_since) empty_since = now - std::max<std::int64_t>(0, wall - *s.empty_since) * 1000;
        if (now - empty_since >= _settings.empty_party_ms) {
            if (_journal) _journal->remove(s.details.id);
            continue;
        }
        auto party = std::make_unique<Party>();
        party->details = s.details;
        party->details.capacity = PARTY_CAPACITY;
        party->creator_key = s.creator_key;
        party->request_id = s.request_id;
        party->request_key = s.creator_key + "/" + s.request_id;
        party->empty_since = empty_since;
        for (const auto& seat : s.seats) {
            if (party->members.size() >= static_cast<std::size_t>(PARTY_CAPACITY)) break;
            // Offline and seen last now: the seat is kept for the usual grace.
            party->members.push_back(Member{seat.player_name, seat.key, {}, false, now, now, now, {}, {}, true});
        }
        _by_code[s.details.code] = s.details.id;
        if (!s.request_id.empty()) _by_request[party->request_key] = s.details.id;
        _parties[s.details.id] = std::move(party);
    }
    if (!_parties.empty()) _quiet_until = now + _settings.restart_quiet_ms;
}

}  // namespace wvl::party
