/*
 * Turns heartbeat send times and answers into round-trip, jitter and loss figures. begin_heartbeat
 * stores a send time under a new number, answer matches it and keeps the round trip in a bounded
 * window, and both recompute the metrics from that state. Dropping old entries does not recompute,
 * so its effect shows at the next calculation. Times must come from the same clock throughout a
 * session.
 */
#include "protocol/link_metrics.h"

#include <algorithm>
#include <cmath>

#include "core/number_text.h"

namespace wvl {

Json LinkMetrics::to_json() const {
    Json out = Json::object();
    out["rtt_ms"] = rtt_ms;
    out["avg_rtt_ms"] = avg_rtt_ms;
    out["jitter_ms"] = jitter_ms;
    out["loss_pct"] = loss_pct;
    return out;
}

std::int64_t round_half_even(double value) {
    // nearbyint follows the default rounding mode: to nearest, ties to even.
    return static_cast<std::int64_t>(std::nearbyint(value));
}

double round_one_decimal(double value) {
    // The one-decimal text rounds the exact binary value, ties to even, which
    // is the rule wanted here; reading the digits back gives the nearest double.
    return parse_decimal(one_decimal_text(value)).value_or(value);
}

void LinkMeter::reset() {
    _seq = 0;
    _pending.clear();
    _samples.clear();
    _acked = 0;
    _metrics = {};
}

std::int64_t LinkMeter::begin_heartbeat(double now) {
    ++_seq;
    _pending[_seq] = now;
    calculate(now);
    return _seq;
}

void LinkMeter::forget_old(double now) {
    std::erase_if(_pending, [now](const auto& entry) { return now - entry.second > GIVE_UP_SECONDS; });
}

bool LinkMeter::answer(std::int64_t seq, double now) {
    auto it = _pending.find(seq);
    if (it == _pending.end()) return false;
    double sample = std::max(0.0, (now - it->second) * 1000.0);
    _pending.erase(it);
    _samples.push_back(sample);
    if (_samples.size() > SAMPLE_WINDOW) _samples.pop_front();
    ++_acked;
    calculate(now);
    return true;
}

// Builds the figures afresh, so without samples the times are 0. Jitter is the standard deviation
// over the window, dividing by the sample count: 10 then 20 ms give mean 15, jitter 5 and a latest
// round trip of 20.
void LinkMeter::calculate(double now) {
    LinkMetrics next;
    if (!_samples.empty()) {
        double sum = 0.0;
        for (double s : _samples) sum += s;
        double mean = sum / static_cast<double>(_samples.size());
        next.rtt_ms = round_half_even(_samples.back());
        next.avg_rtt_ms = round_half_even(mean);
        if (_samples.size() >= 2) {
            double squares = 0.0;
            for (double s : _samples) squares += (s - mean) * (s - mean);
            next.jitter_ms = round_half_even(std::sqrt(squares / static_cast<double>(_samples.size())));
        }
    }
    auto delayed = std::count_if(_pending.begin(), _pending.end(),
                                 [now](const auto& entry) { return now - entry.second > OVERDUE_SECONDS; });
    // Three answers and one overdue heartbeat give 1 * 100 / (3 + 1) = 25.0. The floor of 1 avoids
    // dividing by zero before anything is answered or overdue.
    double quotient = static_cast<double>(delayed) * 100.0 /
                      static_cast<double>(std::max<std::int64_t>(1, _acked + static_cast<std::int64_t>(delayed)));
    next.loss_pct = round_one_decimal(quotient);
    _metrics = next;
}

}  // namespace wvl
