/*
 * Turns events about party members into history entries and decides whether an entry may be heard.
 * Lag, loss and return events first pass through the spacing or episode state, then alert or
 * notice builds the entry and remember stores it. The mutes live in the shared configuration
 * record and change nothing but the audible flag, so a muted alert is still shown and kept.
 * Callers supply wall-clock seconds, because a timed mute is stored as Unix seconds.
 */
#include "app/session/alert_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace wvl {

std::optional<PartyHistoryEntry> AlertPolicy::lagging(const std::string& name, long long rtt_ms, double now_seconds) {
    // A granted alert also records its time, so after one at 100 s the next passes only later than
    // 115 s. A refused one leaves no history entry.
    if (!_lag_alerts.allow(name, now_seconds)) return std::nullopt;
    return alert(name, "Conexão instável: média " + std::to_string(rtt_ms) + " ms", false, true, now_seconds);
}

PartyHistoryEntry AlertPolicy::offline(const std::string& name, long long elapsed_ms, double now_seconds) {
    // The loss is counted before the mutes are looked at, so a muted member's episode still grows.
    const AlertEpisodes::Loss loss = _episodes.lost(name, now_seconds);
    std::string message = "Sem sinal há " + std::to_string(elapsed_ms) + " ms";
    if (!loss.first()) message += "\n" + losses_text(loss.count, loss.span_seconds);
    return alert(name, std::move(message), true, loss.first(), now_seconds);
}

PartyHistoryEntry AlertPolicy::reconnected(const std::string& name, double now_seconds) {
    _episodes.returned(name, now_seconds);
    return notice(name + " reconectou.", now_seconds);
}

PartyHistoryEntry AlertPolicy::stable(const std::string& name, double now_seconds) {
    return notice(name + " estabilizou.", now_seconds);
}

PartyHistoryEntry AlertPolicy::left(const std::string& name, double now_seconds) {
    return notice(name + " saiu da PT.", now_seconds);
}

std::optional<std::string> AlertPolicy::losses_summary(const std::string& name, double now_seconds) const {
    return _episodes.summary(name, now_seconds);
}

void AlertPolicy::clear() {
    _lag_alerts.clear();
    _episodes.clear();
}

bool AlertPolicy::player_muted(const std::string& name) const {
    const auto& list = _config.record().muted_players;
    return std::find(list.begin(), list.end(), name) != list.end();
}

void AlertPolicy::set_player_muted(const std::string& name, bool muted) {
    _config.modify([&](ClientConfig& c) {
        auto& list = c.muted_players;
        auto it = std::find(list.begin(), list.end(), name);
        if (muted && it == list.end()) {
            list.push_back(name);
            // Each call adds at most one name, so a single erase restores the limit: with 20 names
            // stored, the 21st pushes out the first.
            if (list.size() > MAX_MUTED_PLAYERS) list.erase(list.begin());
        } else if (!muted && it != list.end()) {
            list.erase(it);
        }
    });
}

void AlertPolicy::mute(std::optional<int> minutes, double now_seconds) {
    AlertMute mute;
    // Five minutes from 1000.2 gives 1001 + 300 = 1301. Without minutes, until stays absent and
    // the mute holds until unmute.
    if (minutes) mute.until = static_cast<std::int64_t>(std::ceil(now_seconds)) + std::int64_t(*minutes) * 60;
    _config.modify([&](ClientConfig& c) { c.alerts_muted_until = mute; });
}

void AlertPolicy::unmute() {
    _config.modify([](ClientConfig& c) { c.alerts_muted_until.reset(); });
}

std::optional<AlertMute> AlertPolicy::master_mute(double now_seconds) const {
    const auto& mute = _config.record().alerts_muted_until;
    // An expired mute stays in the record but is answered as none.
    if (!mute || !mute->holds(now_seconds)) return std::nullopt;
    return mute;
}

PartyHistoryEntry AlertPolicy::alert(const std::string& name, std::string message, bool critical, bool speak,
                                     double now_seconds) {
    const bool audible = speak && !player_muted(name) && !master_mute(now_seconds);
    return remember({now_seconds, name, std::move(message), critical ? "critical" : "warning", audible});
}

PartyHistoryEntry AlertPolicy::notice(std::string text, double now_seconds) {
    return remember({now_seconds, std::string(), std::move(text), "info", false});
}

const PartyHistoryEntry& AlertPolicy::remember(PartyHistoryEntry entry) {
    _history.push_back(std::move(entry));
    while (_history.size() > HISTORY_SIZE) _history.pop_front();
    // The reference points into the deque; alert and notice return by value, so callers get a copy
    // that outlives later pops.
    return _history.back();
}

}  // namespace wvl
