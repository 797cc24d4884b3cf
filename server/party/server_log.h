#pragma once

// The party server's log: one line per event on standard error (or a sink in
// tests), "UTC time  #connection  what happened". Callers never pass secrets.
// Whatever a caller passes, a line stays one line: every control character
// (C0, DEL, C1), U+2028, U+2029 and every byte that is not UTF-8 is written
// as an escape, and a line is cut at MAX_LOG_LINE_BYTES.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace wvl::party {

class ServerLog {
public:
    using Sink = std::function<void(std::string_view line)>;
    // Without a sink, lines go to standard error.
    explicit ServerLog(Sink sink = {});

    // `connection` 0 is the server itself.
    void line(std::uint64_t connection, std::string_view what);

private:
    Sink _sink;
    std::mutex _mutex;
};

inline constexpr std::size_t MAX_LOG_LINE_BYTES = 1024;
inline constexpr std::size_t MAX_QUOTED_BYTES = 200;

// `text` with the characters above escaped ("\u0085", "\u2028", "\x9b"),
// backslashes left as they are.
std::string escape_controls(std::string_view text);

// Text a client sent, ready for a log line: cut to `max_bytes` on a
// character boundary, in double quotes, with backslashes and quotes escaped
// as well, so nothing inside can pass for the server's own words.
std::string quoted_text(std::string_view text, std::size_t max_bytes = MAX_QUOTED_BYTES);

// "2026-12-15T06:42:56.123Z".
std::string utc_stamp();

}  // namespace wvl::party
