/*
 * Limits messages with token buckets and log lines with a minimum spacing, on times the caller
 * passes in. KeyedRate keeps a RateGate per key and drops idle ones as it admits; LinePace counts
 * what it refuses until admit or overdue hands the count out and zeroes it.
 */
#include "server/party/pacing.h"

#include <algorithm>
#include <cmath>

namespace wvl::party {

RateGate::RateGate(double per_second, double burst) : _per_ms(per_second / 1000.0), _burst(burst), _tokens(burst) {}

bool RateGate::admit(Millis now) {
    // At 2 per second with a burst of 10, an empty bucket holds 3 tokens after 1500 ms. An earlier
    // time than the last adds nothing.
    if (_last && now > *_last) _tokens = std::min(_burst, _tokens + static_cast<double>(now - *_last) * _per_ms);
    if (!_last || now > *_last) _last = now;
    if (_tokens < 1.0) return false;
    _tokens -= 1.0;
    return true;
}

KeyedRate::KeyedRate(double per_second, double burst)
    : _per_second(per_second),
      _burst(burst),
      _refill(static_cast<Millis>(std::ceil(1000.0 * burst / std::max(per_second, 1e-9)))) {}

bool KeyedRate::admit(const std::string& key, Millis now) {
    if (now - _swept >= _refill) {
        _swept = now;
        // Forgetting a key idle this long loses nothing, as its bucket would be full again: 10
        // tokens at 2 per second take 5000 ms.
        std::erase_if(_keys, [&](const auto& entry) { return now - entry.second.last >= _refill; });
    }
    auto it = _keys.find(key);
    if (it == _keys.end()) it = _keys.emplace(key, Key{RateGate(_per_second, _burst), now}).first;
    it->second.last = now;
    return it->second.gate.admit(now);
}

std::optional<std::uint64_t> LinePace::admit(const std::string& subject, Millis now) {
    auto [it, fresh] = _subjects.try_emplace(subject);
    Subject& s = it->second;
    // A new subject's last_line is 0, so without the fresh test a small time would hold back its
    // first line.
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
            // The report counts as a line, so the subject stays for another interval before it can
            // be erased.
            s.last_line = now;
            ++it;
        } else {
            it = _subjects.erase(it);
        }
    }
    return out;
}

}  // namespace wvl::party
