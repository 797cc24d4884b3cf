/*
 * Decides from caller-supplied times whether a message or a log line may go through now. RateGate
 * keeps a token balance, LinePace a last-line time and a held count for each subject.
 */
#include "server/party/pacing.h"

#include <algorithm>

namespace wvl::party {

RateGate::RateGate(double per_second, double burst) : _per_ms(per_second / 1000.0), _burst(burst), _tokens(burst) {}

bool RateGate::admit(Millis now) {
    // At 10 per second, 500 ms add 5 tokens, capped at the burst. A time that runs backwards adds
    // nothing.
    if (_last && now > *_last) _tokens = std::min(_burst, _tokens + static_cast<double>(now - *_last) * _per_ms);
    if (!_last || now > *_last) _last = now;
    if (_tokens < 1.0) return false;
    _tokens -= 1.0;
    return true;
}

std::optional<std::uint64_t> LinePace::admit(const std::string& subject, Millis now) {
    auto [it, fresh] = _subjects.try_emplace(subject);
    Subject& s = it->second;
    if (!fresh && now - s.last_line < _interval) {
        ++s.held;
        return std::nullopt;
    }
    const std::uint64_t held = s.held;
    s.last_line = now;
    s.held = 0;
    return held;
}

std::vector<std::pair<std::string, std::uint64_t>> LinePace::overdue(Millis now) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    for (auto it = _subjects.begin(); it != _subjects.end();) {
        Subject& s = it->second;
        if (now - s.last_line < _interval) {
            ++it;
        } else if (s.held) {
            out.emplace_back(it->first, s.held);
            s.held = 0;
            s.last_line = now;
            ++it;
        } else {
            // Nothing is pending, so forgetting the subject only makes its next line count as the
            // first.
            it = _subjects.erase(it);
        }
    }
    return out;
}

}  // namespace wvl::party
