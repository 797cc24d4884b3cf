/*
 * Keeps a short series of round trips per member and reduces it to minimum, average and maximum.
 * Trimming happens when a sample is accepted, so a series that gets none keeps its old samples
 * until keep_only or clear removes it.
 */
#include "app/session/link_history.h"

#include <algorithm>
#include <cmath>

namespace wvl {

void LinkHistory::add(const std::string& name, long long rtt_ms, LinkState state, double now) {
    Series& series = _series[name];
    // Clock readings in seconds are inexact binary fractions: a roster exactly
    // the spacing after the newest sample may come out a hair short and counts.
    constexpr double SLACK_SECONDS = 1e-6;
    // After a sample at 10.0, one at 10.3 is dropped and one at 10.4 is kept.
    if (!series.empty() && now - series.back().at < MIN_SPACING_SECONDS - SLACK_SECONDS) return;
    series.push_back(LinkSample{now, std::max(0LL, rtt_ms), state});
    while (!series.empty() && (series.front().at < now - WINDOW_SECONDS || series.size() > MAX_SAMPLES))
        series.pop_front();
}

void LinkHistory::keep_only(const std::set<std::string>& names) {
    std::erase_if(_series, [&](const auto& item) { return !names.count(item.first); });
}

// The pointer is invalid once keep_only or clear drops the member.
const LinkHistory::Series* LinkHistory::series(const std::string& name) const {
    auto it = _series.find(name);
    return it == _series.end() ? nullptr : &it->second;
}

std::optional<LinkSummary> summarise(const LinkHistory::Series& series) {
    LinkSummary out;
    long long total = 0, count = 0;
    for (const LinkSample& s : series) {
        if (s.state == LinkState::offline) continue;
        // The first counted sample sets the minimum, since the initial 0 would otherwise win.
        out.min_ms = count ? std::min(out.min_ms, s.rtt_ms) : s.rtt_ms;
        out.max_ms = count ? std::max(out.max_ms, s.rtt_ms) : s.rtt_ms;
        total += s.rtt_ms;
        ++count;
    }
    if (count == 0) return std::nullopt;
    // Samples of 10, 20 and 25 ms average 18.33 and give 18.
    out.avg_ms = std::llround(double(total) / double(count));
    return out;
}

std::optional<LinkSummary> LinkHistory::summary(const std::string& name) const {
    const Series* s = series(name);
    return s ? summarise(*s) : std::nullopt;
}

}  // namespace wvl
