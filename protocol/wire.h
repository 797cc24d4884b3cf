#pragma once

// The line protocol spoken with the party server: one JSON object per line,
// UTF-8, members in a fixed order, non-ASCII characters written as themselves.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"

namespace wvl {

// Longest line accepted from the server, line feed not counted.
inline constexpr std::size_t MAX_LINE_BYTES = 65536;

// Deepest nesting accepted in a server line; deeper values are refused so a
// hostile line cannot exhaust the stack of whoever walks the value later.
inline constexpr int MAX_JSON_DEPTH = 128;

// The exact bytes of one message, line feed included: ", " and ": "
// separators, members in the payload's order, `loss_pct` with one decimal.
std::string encode_message(const Json& payload);

// Parses one received line (without its line feed). Throws LinkError when the
// bytes are not UTF-8 JSON, the value is not an object or it nests too deeply.
Json parse_line(std::string_view line);

// Splits a byte stream into lines. Throws LinkError when a line grows past
// MAX_LINE_BYTES before its line feed.
class LineReader {
public:
    void feed(std::string_view bytes);
    // The next complete line without its line feed, or nothing yet.
    std::optional<std::string> next_line();
    // The same without a copy: the view holds until the next call to feed or
    // next_view.
    std::optional<std::string_view> next_view();
    std::size_t buffered() const { return _buffer.size() - _start; }

private:
    std::string _buffer;
    std::size_t _start = 0;  // first byte of the current line
    std::size_t _scan = 0;   // bytes from _start already known to hold no line feed
};

// A `pong`'s `seq`: integers as they are, fractions cut toward zero, text
// spelling a decimal integer; absent reads 0. Throws LinkError otherwise.
std::int64_t read_seq(const Json& message);

// True when the member is present and not null, false, zero, empty text, an
// empty list or an empty object.
bool is_set(const Json& message, std::string_view member);

// A received value placed into a text: strings as they are, anything else as
// its JSON text ("null" when absent).
std::string inserted_text(const Json& message, std::string_view member);

// The client's four messages.
struct LinkMetrics;
Json heartbeat_message(std::int64_t seq, const LinkMetrics& metrics);
Json roster_request_message();
Json leave_message();

}  // namespace wvl
