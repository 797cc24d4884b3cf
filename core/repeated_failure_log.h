#pragma once

// Keeps the log readable while a peer stays down: the client's network thread
// reports a lost connection twice a second, which would add about 170,000
// identical lines a day. A failure (a line that starts with the writer's
// failure prefix) is written once; its repeats are counted and written as one
// line at most once a minute, and the failure is written in full again when
// its text changes or after the link came back.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace wvl {

class RepeatedFailureLog {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Sink = std::function<void(std::string_view)>;

    // Lines that start with `failure_prefix` are the repeatable failures.
    RepeatedFailureLog(std::string failure_prefix, Sink sink, Clock clock = std::chrono::steady_clock::now,
                       std::chrono::steady_clock::duration interval = std::chrono::minutes(1));

    // One line of the network thread. Failures are held back as above; any
    // other line is written unchanged, after the count of the failure before it.
    void write(std::string_view line);
    // The link is up again: the next failure is written in full.
    void link_restored();
    // Writes the count of repeats not written yet (at exit).
    void flush();

    // "{line} (repetida mais {n} vezes)", "vez" for one.
    static std::string repeat_line(std::string_view line, std::uint64_t count);

private:
    void flush_locked();

    std::string _failure_prefix;
    Sink _sink;
    Clock _clock;
    std::chrono::steady_clock::duration _interval;
    std::mutex _mutex;  // the network thread writes, the GUI thread reports the link back
    std::string _last;  // the failure written last; empty when none is held
    std::chrono::steady_clock::time_point _last_written{};
    std::uint64_t _repeats = 0;  // occurrences of _last since it was last written
};

}  // namespace wvl
