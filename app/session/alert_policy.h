#pragma once

// What a party member's trouble becomes on screen and in the speakers: lag
// alerts spaced per member, losses grouped into episodes, the member's mute
// and the master mute (both kept in the configuration record), and the
// history of the last alerts and notices. No Qt: the session turns each
// entry into its signals.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

#include "app/session/alert_episodes.h"
#include "app/session/alerts.h"
#include "app/session/client_config.h"

namespace wvl {

// One line of the party's history: an alert or a member's notice.
struct PartyHistoryEntry {
    double at = 0;      // wall clock, seconds
    std::string title;  // the member for an alert, empty for a notice
    std::string message;
    std::string kind;  // "critical", "warning" or "info", as the notification
    bool audible = false;

    bool notice() const { return kind == "info"; }
    bool critical() const { return kind == "critical"; }
};

class AlertPolicy {
public:
    static constexpr std::size_t HISTORY_SIZE = 50;

    // The mutes are read from, and written to, `config`'s record; saving the
    // file is the caller's job.
    explicit AlertPolicy(ConfigStore& config) : _config(config) {}

    // Each event at `now_seconds` (wall clock) gives what is shown, already
    // written to the history. A lagging member alerts at most every 15 s.
    std::optional<PartyHistoryEntry> lagging(const std::string& name, long long rtt_ms, double now_seconds);
    // The first loss of an episode alerts with sound; later ones of the same
    // episode stay quiet and carry the count of losses.
    PartyHistoryEntry offline(const std::string& name, long long elapsed_ms, double now_seconds);
    PartyHistoryEntry reconnected(const std::string& name, double now_seconds);
    PartyHistoryEntry stable(const std::string& name, double now_seconds);
    PartyHistoryEntry left(const std::string& name, double now_seconds);

    // "Caiu 3 vezes em 2 min" while the member's episode of losses runs.
    std::optional<std::string> losses_summary(const std::string& name, double now_seconds) const;
    // A new sign-in or party: spacing and episodes start afresh; the history
    // of the run stays.
    void clear();
    LagAlertSpacing& lag_alerts() { return _lag_alerts; }

    // A muted member's alerts, and every alert while the master mute holds,
    // are shown without tones or speech. Names are compared exactly.
    bool player_muted(const std::string& name) const;
    // The oldest entry gives way past MAX_MUTED_PLAYERS; muting twice is once.
    void set_player_muted(const std::string& name, bool muted);
    // Mutes for `minutes` from `now_seconds` rounded up to a whole second, or
    // until unmute.
    void mute(std::optional<int> minutes, double now_seconds);
    void unmute();
    // The master mute while it holds at `now_seconds`.
    std::optional<AlertMute> master_mute(double now_seconds) const;

    // Oldest first.
    const std::deque<PartyHistoryEntry>& history() const { return _history; }

private:
    PartyHistoryEntry alert(const std::string& name, std::string message, bool critical, bool speak,
                            double now_seconds);
    PartyHistoryEntry notice(std::string text, double now_seconds);
    const PartyHistoryEntry& remember(PartyHistoryEntry entry);

    ConfigStore& _config;
    LagAlertSpacing _lag_alerts;
    AlertEpisodes _episodes;
    std::deque<PartyHistoryEntry> _history;
};

}  // namespace wvl
