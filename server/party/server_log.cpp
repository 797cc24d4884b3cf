/*
 * Turns text that may hold arbitrary bytes into single-line log records. Input is walked one UTF-8
 * sequence at a time: sound, printable sequences are copied, while control characters and
 * malformed bytes become visible escapes, so a line feed in the input cannot start a new record.
 * The unquoted and quoted forms and the log's own lines share that walk and differ in byte budget
 * and quoting. A record is built in full before the lock is taken, then goes to the sink, or to
 * stderr when none is set.
 */
#include "server/party/server_log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace wvl::party {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `text` (no
// overlong forms, no surrogates, nothing above U+10FFFF), 0 when there is none.
std::size_t utf8_length(std::string_view text) {
    // Needs a non-empty `text`. The cast matters where char is signed: 0xC3 would otherwise be
    // negative and pass as ASCII.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                         : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                        : 0;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xC0) != 0x80) return 0;
    // The second byte settles what the lead cannot: E0 9F would be overlong, ED A0 begins the
    // surrogates (U+D800), F0 8F is overlong, and F4 90 is already U+110000.
    if (lead == 0xE0 && byte(1) < 0xA0) return 0;
    if (lead == 0xED && byte(1) >= 0xA0) return 0;
    if (lead == 0xF0 && byte(1) < 0x90) return 0;
    if (lead == 0xF4 && byte(1) >= 0x90) return 0;
    return length;
}

// Expects a sequence utf8_length accepted; E2 80 A8 gives 2 << 12 | 0 << 6 | 0x28 = 0x2028.
std::uint32_t code_point(std::string_view sequence) {
    const auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i]));
    };
    switch (sequence.size()) {
        case 1: return byte(0);
        case 2: return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3: return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default: return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

void append_hex(std::string& out, const char* prefix, std::uint32_t value, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    out += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 15];
}

// Appends `text` escaped, stopping before `budget` bytes of input are passed;
// returns how many input bytes were taken.
std::size_t append_escaped(std::string& out, std::string_view text, std::size_t budget, bool quoting) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = utf8_length(text.substr(i));
        // Checked before anything is appended, so a character is never split: with a budget of 4,
        // three letters and a two-byte character stop at 3.
        if (i + std::max<std::size_t>(length, 1) > budget) break;
        // Only one byte is skipped, so valid text right after a bad byte survives: E2 41 becomes
        // \xe2A.
        if (length == 0) {
            append_hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
            ++i;
            continue;
        }
        const std::string_view sequence = text.substr(i, length);
        const std::uint32_t c = code_point(sequence);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029)
            append_hex(out, "\\u", c, 4);
        else if (quoting && (c == '\\' || c == '"')) (out += '\\') += static_cast<char>(c);
        else out += sequence;
        i += length;
    }
    return i;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, text.size(), false);
    return out;
}

std::string quoted_text(std::string_view text, std::size_t max_bytes) {
    std::string out = "\"";
    const std::size_t taken = append_escaped(out, text, max_bytes, true);
    out += '"';
    // The note follows the closing quote and gives the whole input's size, not the part kept.
    if (taken < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

ServerLog::ServerLog(Sink sink) : _sink(std::move(sink)) {}

std::string utc_stamp() {
    using namespace std::chrono;
    auto now = time_point_cast<milliseconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date(day);
    hh_mm_ss time(now - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

void ServerLog::line(std::uint64_t connection, std::string_view what) {
    std::string text = utc_stamp();
    // Connection 0 stands for the server itself.
    text += connection ? "  #" + std::to_string(connection) + "  " : std::string("  server  ");
    // The cap counts input bytes; escapes can make the record longer, as a line feed grows from
    // one byte to six.
    const std::size_t taken = append_escaped(text, what, MAX_LOG_LINE_BYTES, false);
    if (taken < what.size()) text += " ... (cut, " + std::to_string(what.size()) + " bytes)";
    std::lock_guard lock(_mutex);
    if (_sink) {
        _sink(text);
    } else {
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace wvl::party
