#pragma once

// Small brakes for what one client can make the server do: a token bucket
// for its messages (alone or one per key) and a per-subject spacing for log
// lines. Time is
// passed in, so both run the same under tests and on the wire.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wvl::party {

using Millis = std::int64_t;

// Lets `per_second` through on average, with `burst` of room for a client
// that falls behind and catches up.
class RateGate {
public:
    RateGate(double per_second, double burst);
    // Takes one token; false when the bucket is empty.
    bool admit(Millis now);

private:
    double _per_ms;
    double _burst;
    double _tokens;
    std::optional<Millis> _last;
};

// A RateGate per key (an account, say). A key whose bucket has filled again
// is as good as new and is forgotten, so idle keys cost nothing.
class KeyedRate {
public:
    KeyedRate(double per_second, double burst);
    bool admit(const std::string& key, Millis now);
    std::size_t keys() const { return _keys.size(); }

private:
    struct Key {
        RateGate gate;
        Millis last;
    };
    double _per_second;
    double _burst;
    Millis _refill;  // an empty bucket's time to fill again
    Millis _swept = 0;
    std::unordered_map<std::string, Key> _keys;
};

// At most one log line per subject per `interval`; lines held back are
// counted and reported with the subject's next line or by `overdue`.
class LinePace {
public:
    explicit LinePace(Millis interval) : _interval(interval) {}
    // The count of lines held back since the subject's last one when a line
    // may be written now; nothing when this one must be held back too.
    std::optional<std::uint64_t> admit(const std::string& subject, Millis now);
    // Subjects whose held-back lines have waited a whole interval, with their
    // counts, which start again from zero. Forgets subjects that went quiet.
    std::vector<std::pair<std::string, std::uint64_t>> overdue(Millis now);
    std::size_t subjects() const { return _subjects.size(); }

private:
    struct Subject {
        Millis last_line = 0;
        std::uint64_t held = 0;
    };
    Millis _interval;
    std::unordered_map<std::string, Subject> _subjects;
};

}  // namespace wvl::party
