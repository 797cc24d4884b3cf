/*
 * Passes lines to a sink, folding runs of the same failure line into one line with a count. A new
 * failure is written at once and its repeats are counted until one comes after the interval. A
 * different line, link_restored or flush writes any pending count first. The lock is held while
 * the sink runs, so lines leave in order.
 */
#include "core/repeated_failure_log.h"

#include <utility>

namespace wvl {

RepeatedFailureLog::RepeatedFailureLog(std::string failure_prefix, Sink sink, Clock clock,
                                       std::chrono::steady_clock::duration interval)
    : _failure_prefix(std::move(failure_prefix)),
      _sink(std::move(sink)),
      _clock(std::move(clock)),
      _interval(interval) {}

std::string RepeatedFailureLog::repeat_line(std::string_view line, std::uint64_t count) {
    std::string text(line);
    text += " (repetida mais ";
    text += std::to_string(count);
    text += count == 1 ? " vez)" : " vezes)";
    return text;
}

void RepeatedFailureLog::write(std::string_view line) {
    std::lock_guard lock(_mutex);
    if (!line.starts_with(_failure_prefix)) {
        flush_locked();
        _last.clear();
        _sink(line);
        return;
    }
    const auto now = _clock();
    if (!_last.empty() && line == _last) {
        ++_repeats;
        // With an interval of 60 seconds, repeats 10 and 30 seconds after the first line are only
        // counted; one at 70 writes a count of 3.
        if (now - _last_written < _interval) return;
        _sink(repeat_line(line, _repeats));
        _repeats = 0;
        _last_written = now;
        return;
    }
    flush_locked();
    _sink(line);
    _last = line;
    _last_written = now;
}

void RepeatedFailureLog::link_restored() {
    std::lock_guard lock(_mutex);
    flush_locked();
    _last.clear();
}

void RepeatedFailureLog::flush() {
    std::lock_guard lock(_mutex);
    flush_locked();
}

// The caller must hold _mutex.
void RepeatedFailureLog::flush_locked() {
    if (_repeats == 0) return;
    _sink(repeat_line(_last, _repeats));
    _repeats = 0;
    _last_written = _clock();
}

}  // namespace wvl
