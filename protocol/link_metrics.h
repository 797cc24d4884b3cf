#pragma once

// The client's own link figures, computed from heartbeats and their answers.
// Time is passed in as seconds on a monotonic clock so the rules stay plain
// functions that tests can drive.

#include <cstdint>
#include <deque>
#include <map>

#include "core/json_writer.h"

namespace wvl {

struct LinkMetrics {
    std::int64_t rtt_ms = 0;
    std::int64_t avg_rtt_ms = 0;
    std::int64_t jitter_ms = 0;
    double loss_pct = 0.0;

    Json to_json() const;
    bool operator==(const LinkMetrics&) const = default;
};

// Nearest integer, an exact half going to the even neighbour.
std::int64_t round_half_even(double value);

// One decimal from the exact binary value, an exact half going to the even
// digit: 0.25 gives 0.2, 0.35 (stored just below) gives 0.3.
double round_one_decimal(double value);

inline constexpr std::size_t SAMPLE_WINDOW = 50;
inline constexpr double OVERDUE_SECONDS = 2.0;
inline constexpr double GIVE_UP_SECONDS = 10.0;

// State of one session's measurements.
class LinkMeter {
public:
    void reset();
    // Numbers a new heartbeat sent at `now`, recomputes the figures it will
    // carry and returns its sequence number.
    std::int64_t begin_heartbeat(double now);
    // Drops heartbeats unanswered for more than the give-up age.
    void forget_old(double now);
    // The answer to heartbeat `seq`; false when it was not pending (answered
    // already, given up, never sent), in which case nothing changes.
    bool answer(std::int64_t seq, double now);
    void calculate(double now);

    const LinkMetrics& metrics() const { return _metrics; }
    std::int64_t seq() const { return _seq; }
    std::int64_t acked() const { return _acked; }
    std::size_t pending_count() const { return _pending.size(); }
    std::size_t sample_count() const { return _samples.size(); }

private:
    std::int64_t _seq = 0;
    std::map<std::int64_t, double> _pending;  // seq -> send time
    std::deque<double> _samples;              // round trips in ms, unrounded
    std::int64_t _acked = 0;
    LinkMetrics _metrics;
};

}  // namespace wvl
