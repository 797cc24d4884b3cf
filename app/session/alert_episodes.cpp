/*
 * Groups a member's repeated losses into episodes. lost() opens or continues one, returned()
 * starts its quiet period, and summary() describes it while it is running. All times are seconds
 * and must come from the same clock.
 */
#include "app/session/alert_episodes.h"

#include <cmath>

namespace wvl {

bool AlertEpisodes::running(const Episode& e, double now_seconds) {
    // A member still lost keeps the episode open however long it lasts; otherwise it ends once the
    // gap since the last change is exceeded.
    return e.lost || now_seconds - e.last_change <= EPISODE_GAP_SECONDS;
}

AlertEpisodes::Loss AlertEpisodes::lost(const std::string& name, double now_seconds) {
    // Episodes of members who have long been fine are forgotten here, so the
    // map holds only the party's recent trouble.
    std::erase_if(_episodes,
                  [&](const auto& item) { return item.first != name && !running(item.second, now_seconds); });
    auto [it, added] = _episodes.try_emplace(name);
    Episode& e = it->second;
    // A new or expired entry starts from zero, so the increment below makes this its first loss.
    if (added || !running(e, now_seconds)) e = Episode{now_seconds, now_seconds, now_seconds, 0, false};
    ++e.losses;
    e.lost = true;
    e.last_loss = now_seconds;
    e.last_change = now_seconds;
    return Loss{e.losses, now_seconds - e.started};
}

void AlertEpisodes::returned(const std::string& name, double now_seconds) {
    auto it = _episodes.find(name);
    if (it == _episodes.end()) return;
    it->second.lost = false;
    it->second.last_change = now_seconds;
}

std::optional<std::string> AlertEpisodes::summary(const std::string& name, double now_seconds) const {
    auto it = _episodes.find(name);
    if (it == _episodes.end() || it->second.losses < 2 || !running(it->second, now_seconds)) return std::nullopt;
    // The span runs from the first loss to the latest, not to now.
    return losses_text(it->second.losses, it->second.last_loss - it->second.started);
}

std::string losses_text(int count, double span_seconds) {
    // Rounded up with a minimum of one: 0 s gives 1 min, 90 s gives 2.
    const double minutes = std::ceil(span_seconds / 60.0);
    const long long whole = minutes < 1 ? 1 : static_cast<long long>(minutes);
    return "Caiu " + std::to_string(count) + " vezes em " + std::to_string(whole) + " min";
}

}  // namespace wvl
