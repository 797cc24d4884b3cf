#include "core/repeated_failure_log.h"

#include <utility>

namespace wvl {

RepeatedFailureLog::RepeatedFailureLog(Sink sink, Clock clock, std::chrono::steady_clock::duration interval)
    : sink_(std::move(sink)), clock_(std::move(clock)), interval_(interval) {}

std::string RepeatedFailureLog::repeat_line(std::string_view line, std::uint64_t count) {
    std::string text(line);
    text += " (repetida mais ";
    text += std::to_string(count);
    text += count == 1 ? " vez)" : " vezes)";
    return text;
}

void RepeatedFailureLog::write(std::string_view line) {
    std::lock_guard lock(mutex_);
    if (!line.starts_with(FAILURE_PREFIX)) {
        flush_locked();
        last_.clear();
        sink_(line);
        return;
    }
    const auto now = clock_();
    if (!last_.empty() && line == last_) {
        ++repeats_;
        if (now - last_written_ < interval_) return;
        sink_(repeat_line(line, repeats_));
        repeats_ = 0;
        last_written_ = now;
        return;
    }
    flush_locked();
    sink_(line);
    last_ = line;
    last_written_ = now;
}

void RepeatedFailureLog::link_restored() {
    std::lock_guard lock(mutex_);
    flush_locked();
    last_.clear();
}

void RepeatedFailureLog::flush() {
    std::lock_guard lock(mutex_);
    flush_locked();
}

void RepeatedFailureLog::flush_locked() {
    if (repeats_ == 0) return;
    sink_(repeat_line(last_, repeats_));
    repeats_ = 0;
    last_written_ = clock_();
}

}  // namespace wvl
