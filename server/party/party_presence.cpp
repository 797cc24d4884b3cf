// A heartbeat's figures, and PartyRules: heartbeats, lag, going offline and coming back, and the
// presence pass.

#include <cmath>
#include <utility>

#include "server/party/party_rules_state.h"

namespace wvl::party {

namespace {

constexpr double MAX_FIGURE_MS = 600000.0;

std::int64_t whole_ms(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return static_cast<std::int64_t>(std::llround(std::min(value, MAX_FIGURE_MS)));
}

// A member of the metrics as a number; anything else reads 0.
double number_or_zero(const Json& metrics, const char* key) {
    auto it = metrics.find(key);
    return it == metrics.end() || !it->is_number() ? 0.0 : it->get<double>();
}

}  // namespace

MemberFigures figures_from(double rtt_ms, double avg_rtt_ms, double jitter_ms, double loss_pct) {
    MemberFigures figures;
    figures.rtt_ms = whole_ms(rtt_ms);
    figures.avg_rtt_ms = whole_ms(avg_rtt_ms);
    figures.jitter_ms = whole_ms(jitter_ms);
    if (std::isfinite(loss_pct) && loss_pct > 0) figures.loss_pct = std::round(std::min(loss_pct, 100.0) * 10.0) / 10.0;
    return figures;
}

void LagWatch::count(const MemberFigures& f, const PartySettings& s) {
    const bool bad = f.avg_rtt_ms >= s.lag_avg_rtt_ms || f.loss_pct >= s.lag_loss_pct;
    const bool calm = f.avg_rtt_ms < s.calm_avg_rtt_ms && f.loss_pct < s.calm_loss_pct;
    bad_run = bad ? bad_run + 1 : 0;
    calm_run = calm ? calm_run + 1 : 0;
}

bool LagWatch::settle(Millis now, const PartySettings& s) {
    // However the figures swing, the party hears of a change at most once per
    // spacing; a change held back goes out later only if the figures still call for it.
    if (changed_at && now - *changed_at < s.lag_change_spacing_ms) return false;
    const bool turns = lagging ? calm_run >= s.stable_samples : bad_run >= s.lag_samples;
    if (!turns) return false;
    lagging = !lagging;
    changed_at = now;
    return true;
}

MemberFigures read_figures(const Json& metrics) {
    if (!metrics.is_object()) return MemberFigures{};
    return figures_from(number_or_zero(metrics, "rtt_ms"), number_or_zero(metrics, "avg_rtt_ms"),
                        number_or_zero(metrics, "jitter_ms"), number_or_zero(metrics, "loss_pct"));
}

bool PartyRules::heartbeat(SessionId session, const Json& metrics) { return heartbeat(session, read_figures(metrics)); }

bool PartyRules::heartbeat(SessionId session, const MemberFigures& figures) {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return false;
    Party& party = *_parties.at(seat->second);
    Member* member = party.by_session(session);
    if (!member) return false;
    const Millis now = _clock();
    member->last_heard = now;
    member->figures = figures;
    if (!member->online) come_back(party, *member, now);
    member->lag.count(figures, _settings);
    settle_lag(party, *member, now);
    return true;
}

void PartyRules::come_back(const Party& party, Member& member, Millis now) {
    member.online = true;
    member.online_since = now;
    member.lag.bad_run = member.lag.calm_run = 0;
    if (std::exchange(member.unannounced, false)) return;
    tell_others(party, &member,
                Json{{"type", "player_reconnected"}, {"party_id", party.details.id}, {"player_name", member.name}});
}

void PartyRules::announce_missing(Millis now) {
    // The restart's quiet time is over: whoever has not come back is gone,
    // as if their heartbeats had stopped when the server did.
    _quiet_until.reset();
    for (auto& [id, party] : _parties) {
        for (auto& m : party->members) {
            if (!std::exchange(m.unannounced, false) || m.online) continue;
            tell_others(*party, &m,
                        Json{{"type", "player_disconnected"},
                             {"party_id", id},
                             {"player_name", m.name},
                             {"elapsed_ms", now - m.last_heard}});
        }
    }
}

void PartyRules::settle_lag(const Party& party, Member& member, Millis now) {
    if (!member.lag.settle(now, _settings)) return;
    tell_others(party, &member,
                Json{{"type", member.lag.lagging ? "player_lagging" : "player_stable"},
                     {"party_id", party.details.id},
                     {"player_name", member.name},
                     {"rtt_ms", member.figures.avg_rtt_ms}});
}

void PartyRules::tick() {
    const Millis now = _clock();
    if (_quiet_until && now >= *_quiet_until) announce_missing(now);
    std::vector<std::string> expired;
    for (auto& [id, party_ptr] : _parties) {
        Party& party = *party_ptr;
        for (auto& m : party.members) {
            if (m.online && now - m.last_heard >= _settings.timeout_ms) {
                m.online = false;
                m.lag.lagging = false;
                m.offline_since = now;
                tell_others(party, &m,
                            Json{{"type", "player_disconnected"},
                                 {"party_id", id},
                                 {"player_name", m.name},
                                 {"elapsed_ms", now - m.last_heard}});
            } else if (m.online) {
                settle_lag(party, m, now);
            }
        }
        // A seat left empty for long is given up, as if the member had left.
        bool changed = false;
        for (auto it = party.members.begin(); it != party.members.end();) {
            if (!it->online && !it->session && now - it->offline_since >= _settings.offline_member_ms) {
                std::string name = it->name;
                it = party.members.erase(it);
                changed = true;
                tell_others(party, nullptr, Json{{"type", "player_left"}, {"party_id", id}, {"player_name", name}});
            } else {
                ++it;
            }
        }
        if (party.attached()) {
            party.empty_since.reset();
        } else if (!party.empty_since) {
            // Saved too, so that a party which waits out its grace while the
            // server is down is recognised as expired at the next start.
            party.empty_since = now;
            changed = true;
        } else if (now - *party.empty_since >= _settings.empty_party_ms) {
            expired.push_back(id);
            continue;
        }
        if (changed) journal(party);
    }
    for (const auto& id : expired) remove_party(id);
    for (auto it = _requests.begin(); it != _requests.end();) {
        std::erase_if(it->second, [&](Millis t) { return now - t >= _settings.party_window_ms; });
        it = it->second.empty() ? _requests.erase(it) : std::next(it);
    }
}

}  // namespace wvl::party
