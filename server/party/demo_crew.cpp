/*
 * Plays scripted members in parties that real players enter. A seat notice from PartyRules only
 * records the party; each tick then compares what every member's script wants at this point of the
 * cycle with the seat and session it has, and enters, leaves, detaches or sends a heartbeat to
 * match. An emptied member list is the signal for tick to drop the party.
 */
#include "server/party/demo_crew.h"

#include <algorithm>
#include <cmath>

namespace wvl::party {

namespace {

// The end is excluded: from 28000 for 12000 covers 28000 to 39999.
bool within(Millis t, Millis from, Millis length) { return t >= from && t < from + length; }

// Base round trip of each profile when nothing goes wrong, in ms.
double base_rtt(DemoProfile profile) {
    switch (profile) {
        case DemoProfile::steady: return 28;
        case DemoProfile::lagging: return 70;
        case DemoProfile::signal_loss: return 45;
        case DemoProfile::leaves: return 55;
    }
    return 50;
}

}  // namespace

DemoCrew::DemoCrew(PartyRules& rules, Clock clock, DemoCrewSettings settings, Note note)
    : _rules(rules), _clock(std::move(clock)), _settings(std::move(settings)), _note(std::move(note)) {
    // The callback holds `this`, so a copied or moved crew would leave it pointing at the old
    // object.
    _rules.watch_seats([this](SessionId session, const PartyDetails& details) { seen(session, details); });
}

void DemoCrew::say(const std::string& what) const {
    if (_note) _note(what);
}

void DemoCrew::seen(SessionId session, const PartyDetails& details) {
    // Called from inside PartyRules::enter: only take note, act on the next tick.
    if (is_crew(session)) return;
    // A real player entering a party already hosted stops its abandon timer and adds no second
    // crew.
    for (auto& party : _parties)
        if (party.details.id == details.id) {
            party.alone_since = -1;
            return;
        }
    if (_parties.size() >= _settings.max_parties) return;
    Hosted party;
    party.details = details;
    party.arrived = _clock();
    std::uint32_t seed = 1;
    // Members keep pointers into _settings.members, so that list must not change while parties are
    // hosted. Seeds restart at 1 for each party, which makes the noise repeatable.
    for (const auto& script : _settings.members) {
        party.members.push_back(
            Member{&script, std::nullopt, false, -1, 0, std::mt19937(seed++), base_rtt(script.profile)});
    }
    _parties.push_back(std::move(party));
    say("demo crew joins party " + details.code);
}

void DemoCrew::tick() {
    const Millis now = _clock();
    for (auto it = _parties.begin(); it != _parties.end();) {
        // Entries made in here reach seen() with crew ids, which it ignores, so _parties does not
        // grow under this iterator.
        run(*it, now);
        if (it->members.empty()) {
            say("demo crew left party " + it->details.code);
            it = _parties.erase(it);
        } else {
            ++it;
        }
    }
}

bool DemoCrew::wants_seat(const Member& m, Millis t) const {
    if (m.script->profile != DemoProfile::leaves) return true;
    return !within(t, _settings.away_from_ms, _settings.away_for_ms);
}

bool DemoCrew::wants_link(const Member& m, Millis t) const {
    if (!wants_seat(m, t)) return false;
    // Losing signal takes away the link but not the seat, so run() detaches this member instead of
    // making it leave.
    if (m.script->profile != DemoProfile::signal_loss) return true;
    return std::none_of(_settings.silences.begin(), _settings.silences.end(),
                        [t](const auto& s) { return within(t, s.first, s.second); });
}

Json DemoCrew::figures(Member& m, Millis t) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double rtt = base_rtt(m.script->profile) + 14.0 * unit(m.noise);
    double loss = 0.0;
    bool bad =
        m.script->profile == DemoProfile::lagging && (within(t, _settings.lag_from_ms, _settings.lag_for_ms) ||
                                                      within(t, _settings.second_lag_from_ms, _settings.lag_for_ms));
    // A bad stretch replaces the usual figures with 320 to 540 ms and 6 to 24 % loss.
    if (bad) {
        rtt = 320 + 220 * unit(m.noise);
        loss = 6 + 18 * unit(m.noise);
    }
    // A real client's average follows its samples with some delay.
    m.avg = m.avg * 0.6 + rtt * 0.4;
    Json metrics = Json::object();
    metrics["rtt_ms"] = std::llround(rtt);
    metrics["avg_rtt_ms"] = std::llround(m.avg);
    // Uses the average just updated: with an old average of 70 and a sample of 420, the average
    // becomes 210 and the jitter 107.
    metrics["jitter_ms"] = std::llround(std::abs(rtt - m.avg) * 0.5 + 2);
    metrics["loss_pct"] = std::round(loss * 10.0) / 10.0;
    return metrics;
}

bool DemoCrew::enter(Hosted& party, Member& m, Millis now) {
    // `m` must be an element of party.members, since its index comes from its address. The index
    // keeps the identity the same across entries, while the session id is new on each try.
    const std::size_t index = static_cast<std::size_t>(&m - party.members.data());
    const SessionId session = _next_session++;
    try {
        _rules.enter(session, Identity{"demo:" + party.details.id + ":" + std::to_string(index), m.script->name},
                     PartyRequest::join(party.details.code));
        m.session = session;
        m.seated = true;
        // Makes run() send a heartbeat in the same pass as the entry.
        m.last_beat = -1;
    } catch (const PartyError& e) {
        m.next_try = now + 10000;
        say("demo member " + m.script->name + " refused: " + e.code);
        // Other refusals also return true, so callers must look at m.session to know whether the
        // entry worked.
        return e.code != "party_not_found";
    }
    return true;
}

void DemoCrew::withdraw(Hosted& party) {
    for (auto& m : party.members) {
        // A member away from its seat comes back only to give it up.
        if (m.seated && !m.session) enter(party, m, _clock());
        if (m.session) _rules.leave(*m.session);
    }
    party.members.clear();
}

void DemoCrew::run(Hosted& party, Millis now) {
    const auto sessions = _rules.sessions_in(party.details.id);
    const bool real = std::any_of(sessions.begin(), sessions.end(), [](SessionId s) { return !is_crew(s); });
    if (real) {
        party.alone_since = -1;
    } else {
        // The timer starts on the first pass that finds no real session, and later passes keep
        // that start.
        if (party.alone_since < 0) party.alone_since = now;
        if (now - party.alone_since >= _settings.abandon_after_ms) {
            withdraw(party);
            return;
        }
    }
    const Millis elapsed = now - party.arrived;
    // At 130000 ms elapsed, a cycle of 120000 gives t = 10000. join_at below is held against
    // elapsed instead, so it delays the first entry and not each cycle.
    const Millis t = elapsed % _settings.cycle_ms;
    for (auto& m : party.members) {
        if (elapsed < m.script->join_at) continue;
        const bool seat = wants_seat(m, t);
        const bool link = wants_link(m, t);
        if (!seat && m.seated) {
            // Leaving needs a session, so a detached member enters once more before it gives up
            // its seat.
            if (!m.session) enter(party, m, now);
            if (m.session) _rules.leave(*m.session);
            m.session.reset();
            m.seated = false;
        } else if (link && !m.session && now >= m.next_try) {
            if (!enter(party, m, now)) {
                party.members.clear();  // the party is gone
                return;
            }
        } else if (!link && m.session) {
            // `seated` stays true: the member still holds its place and a later pass enters it
            // again.
            _rules.detach(*m.session);
            m.session.reset();
        }
        if (m.session && (m.last_beat < 0 || now - m.last_beat >= _settings.heartbeat_ms)) {
            if (!_rules.heartbeat(*m.session, figures(m, t))) {
                // The seat was taken away (the party expired): start over.
                m.session.reset();
                m.seated = false;
            }
            m.last_beat = now;
        }
    }
}

}  // namespace wvl::party
