#pragma once

// The last minute of every party member's round trip, sampled from the
// rosters (twice a second), for the small line on each card and the
// minimum, average and maximum in its details. No Qt: the session owns it.

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace wvl {

enum class LinkState : unsigned char { online, lagging, offline };

struct LinkSample {
    double at = 0;  // seconds, any clock that only moves forward
    long long rtt_ms = 0;
    LinkState state = LinkState::online;
    bool operator==(const LinkSample&) const = default;
};

struct LinkSummary {
    long long min_ms = 0;
    long long avg_ms = 0;  // rounded to the nearest whole millisecond
    long long max_ms = 0;
    bool operator==(const LinkSummary&) const = default;
};

class LinkHistory {
public:
    static constexpr double WINDOW_SECONDS = 60.0;
    // Rosters come every 0.5 s; one that follows the last sample sooner than
    // this (a burst after a stall of the pump) adds nothing.
    static constexpr double MIN_SPACING_SECONDS = 0.4;
    static constexpr std::size_t MAX_SAMPLES = 151;

    using Series = std::deque<LinkSample>;

    // One roster entry's sample; samples older than the window are dropped.
    void add(const std::string& name, long long rtt_ms, LinkState state, double now);
    // Forgets every member that is not in `names` (the latest roster).
    void keep_only(const std::set<std::string>& names);
    // The member's samples, oldest first; null for an unknown member.
    const Series* series(const std::string& name) const;
    // Over the member's samples with a link (offline ones carry no round
    // trip); nothing when there is none.
    std::optional<LinkSummary> summary(const std::string& name) const;
    void clear() { _series.clear(); }

private:
    std::map<std::string, Series> _series;
};

// Minimum, average and maximum of the samples with a link, if any.
std::optional<LinkSummary> summarise(const LinkHistory::Series& series);

}  // namespace wvl
