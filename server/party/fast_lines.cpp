/*
 * Parses a heartbeat by consuming the line from the front, literal by literal and number by
 * number. Each helper shortens the view only when it succeeds, and the first mismatch ends the
 * attempt with no result, leaving the line to the general parser. The pong is built by appending
 * straight to the caller's buffer.
 */
#include "server/party/fast_lines.h"

#include <charconv>

namespace wvl::party {

namespace {

// Reads `literal` at the front of `text`.
bool take(std::string_view& text, std::string_view literal) {
    if (!text.starts_with(literal)) return false;
    text.remove_prefix(literal.size());
    return true;
}

// A JSON number's text at the front of `text` in the plain forms the client
// writes: -?(0|[1-9][0-9]*)(.[0-9]+)?, no exponent. Its length, or 0.
std::size_t plain_number(std::string_view text, bool fraction_allowed) {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    // Marks where the digits start, so a sign alone counts as no number and is not counted towards
    // the limit of 18.
    const std::size_t digits = i;
    if (i < text.size() && text[i] == '0') ++i;
    else
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // A leading zero followed by more digits is not JSON; 18 digits always fit.
    if (i == digits || i - digits > 18) return 0;
    if (fraction_allowed && i < text.size() && text[i] == '.') {
        const std::size_t point = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        // "12." is refused because a point needs digits after it; more than 17 of them are refused
        // too.
        if (i == point || i - point > 17) return 0;
    }
    return i;
}

std::optional<std::int64_t> take_integer(std::string_view& text) {
    // Given "7.5" this takes 7 and leaves ".5", on which the caller's next literal fails.
    const std::size_t length = plain_number(text, false);
    std::int64_t value = 0;
    if (!length || std::from_chars(text.data(), text.data() + length, value).ec != std::errc()) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

std::optional<double> take_number(std::string_view& text) {
    const std::size_t length = plain_number(text, true);
    double value = 0;
    if (!length || std::from_chars(text.data(), text.data() + length, value).ec != std::errc()) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

}  // namespace

std::optional<HeartbeatLine> read_heartbeat_line(std::string_view line) {
    HeartbeatLine out;
    if (!take(line, R"({"type": "heartbeat", "seq": )")) return std::nullopt;
    auto seq = take_integer(line);
    if (!seq || !take(line, R"(, "metrics": {"rtt_ms": )")) return std::nullopt;
    out.seq = *seq;
    double values[4];
    const std::string_view separators[] = {R"(, "avg_rtt_ms": )", R"(, "jitter_ms": )", R"(, "loss_pct": )", "}}"};
    // Each value must be followed by its own separator; the last one, "}}", closes both the
    // metrics and the message.
    for (int i = 0; i < 4; ++i) {
        auto value = take_number(line);
        if (!value || !take(line, separators[i])) return std::nullopt;
        values[i] = *value;
    }
    // Even a trailing line feed fails here, so the line must come without one.
    if (!line.empty()) return std::nullopt;
    out.figures = figures_from(values[0], values[1], values[2], values[3]);
    return out;
}

void append_integer(std::string& out, std::int64_t value) {
    // The longest value, the lowest 64-bit integer, takes 20 characters with its sign, so to_chars
    // cannot run out of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

void append_pong_line(std::string& out, std::int64_t seq) {
    out += R"({"type": "pong", "seq": )";
    append_integer(out, seq);
    out += "}\n";
}

}  // namespace wvl::party
