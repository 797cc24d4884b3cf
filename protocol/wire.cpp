/*
 * Encodes outgoing messages and turns the received byte stream back into JSON objects. Bytes go
 * into LineReader through feed, complete lines come out of next_line or next_view, and parse_line
 * checks and parses each one. The remaining readers take single members from a parsed message and
 * tolerate several JSON types for the same value. Bad input is raised as LinkError, while a line
 * that is merely incomplete gives an empty optional.
 */
#include "protocol/wire.h"

#include <cmath>
#include <limits>

#include "core/number_text.h"
#include "protocol/link_error.h"
#include "protocol/link_metrics.h"

namespace wvl {

namespace {

std::optional<std::string> one_decimal_for_loss(std::string_view key, const Json& number) {
    if (key != "loss_pct") return std::nullopt;
    return one_decimal_text(number.get<double>());
}

const JsonFormat& wire_format() {
    static const JsonFormat format{-1, false, "\n", one_decimal_for_loss};
    return format;
}

// Refuses values nested deeper than MAX_JSON_DEPTH before the parser builds them.
void check_depth(std::string_view line) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : line) {
        // Brackets inside a string do not nest, and an escaped quote does not end the string: in
        // "a\"[" the bracket is still text and leaves the depth alone.
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_JSON_DEPTH) throw LinkError("Mensagem do servidor aninhada demais.");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

std::int64_t clamp_to_int64(double value) {
    // As a double this literal rounds up to 2^63, one more than the largest int64. The comparisons
    // therefore include equality, since casting 2^63 itself would be undefined.
    constexpr double top = 9223372036854775807.0;
    if (value >= top) return std::numeric_limits<std::int64_t>::max();
    if (value <= -top) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

// Takes optional white space around an optional sign and plain digits: " -12 " gives -12, while
// "", "+" and "1.5" give nothing.
std::optional<std::int64_t> decimal_text(std::string_view text) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Digits beyond the range cannot match any heartbeat; saturate instead of failing.
    std::int64_t value = 0;
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tests before multiplying, so the product cannot overflow. With 922337203685477580 so
        // far, a 7 still fits and gives exactly the maximum, while an 8 saturates; a saturated
        // value then stays at the maximum for further digits.
        value = value > (top - digit) / 10 ? top : value * 10 + digit;
    }
    // The magnitude is at most the int64 maximum, so negating it cannot overflow.
    return negative ? -value : value;
}

}  // namespace

std::string encode_message(const Json& payload) {
    std::string line = write_json(payload, wire_format());
    line += '\n';
    return line;
}

Json parse_line(std::string_view line) {
    // A byte-order mark is not JSON, although the JSON library would skip it.
    if (line.starts_with("\xEF\xBB\xBF")) throw LinkError("Unexpected UTF-8 BOM at the start of a line");
    check_depth(line);
    Json value;
    try {
        value = Json::parse(line.begin(), line.end());
    } catch (const Json::exception& e) {
        // Library errors, invalid UTF-8 included, leave as LinkError so that callers deal with one
        // type for a bad line.
        throw LinkError(e.what());
    }
    if (!value.is_object()) throw LinkError("Mensagem do servidor não é um objeto JSON.");
    return value;
}

// Waiting until half the buffer is consumed keeps the bytes moved by an erase in proportion to
// those it frees, instead of shifting the rest after every line. _scan counts from _start and so
// stays right when the front is cut off. Erasing or appending may move the storage, which ends the
// life of an earlier view.
void LineReader::feed(std::string_view bytes) {
    // Drop consumed lines once they make up most of the buffer.
    if (_start > 0 && _start >= _buffer.size() / 2) {
        _buffer.erase(0, _start);
        _start = 0;
    }
    _buffer.append(bytes);
}

std::optional<std::string> LineReader::next_line() {
    auto view = next_view();
    if (!view) return std::nullopt;
    return std::string(*view);
}

std::optional<std::string_view> LineReader::next_view() {
    // The last view's bytes may go now.
    if (_start > 0 && _start == _buffer.size()) {
        _buffer.clear();
        _start = 0;
    }
    // Resumes where the last search stopped: after "abc" _scan is 3, so when "d\n" arrives only
    // the new bytes are searched.
    std::size_t end = _buffer.find('\n', _start + _scan);
    if (end == std::string::npos) {
        _scan = _buffer.size() - _start;
        // Checking the unfinished line too stops a peer that sends no line feed from growing the
        // buffer without limit. Exactly MAX_LINE_BYTES is still accepted.
        if (_scan > MAX_LINE_BYTES)
            throw LinkError("Linha do servidor maior que " + std::to_string(MAX_LINE_BYTES) + " bytes.");
        return std::nullopt;
    }
    if (end - _start > MAX_LINE_BYTES)
        throw LinkError("Linha do servidor maior que " + std::to_string(MAX_LINE_BYTES) + " bytes.");
    std::string_view line(_buffer.data() + _start, end - _start);
    // Only the offset moves past the line feed; the bytes stay in place because the returned view
    // points at them.
    _start = end + 1;
    _scan = 0;
    return line;
}

std::int64_t read_seq(const Json& message) {
    auto it = message.find("seq");
    // LinkMeter numbers heartbeats from 1, so 0 matches none that is pending.
    if (it == message.end()) return 0;
    const Json& seq = *it;
    switch (seq.type()) {
        case Json::value_t::number_integer: return seq.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            // The JSON library parses non-negative integers as unsigned, so this is the usual
            // case. Values above the int64 range are held at its maximum instead of wrapping to
            // negative.
            auto value = seq.get<std::uint64_t>();
            return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                       ? std::numeric_limits<std::int64_t>::max()
                       : static_cast<std::int64_t>(value);
        }
        // 2.9 reads as 2 and -2.9 as -2; huge values end at the limits of int64.
        case Json::value_t::number_float: return clamp_to_int64(std::trunc(seq.get<double>()));
        case Json::value_t::boolean: return seq.get<bool>() ? 1 : 0;
        case Json::value_t::string:
            if (auto value = decimal_text(seq.get_ref<const std::string&>())) return *value;
            // Text that is not a decimal integer joins the unsupported types at the throw below.
            break;
        default: break;
    }
    throw LinkError("O servidor enviou um pong com seq ilegível: " + write_json(seq, wire_format()));
}

bool is_set(const Json& message, std::string_view member) {
    auto it = message.find(member);
    if (it == message.end()) return false;
    const Json& value = *it;
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

std::string inserted_text(const Json& message, std::string_view member) {
    auto it = message.find(member);
    if (it == message.end()) return "null";
    if (it->is_string()) return it->get<std::string>();
    return write_json(*it, wire_format());
}

Json heartbeat_message(std::int64_t seq, const LinkMetrics& metrics) {
    Json message = Json::object();
    message["type"] = "heartbeat";
    message["seq"] = seq;
    message["metrics"] = metrics.to_json();
    return message;
}

Json roster_request_message() { return Json{{"type", "roster_request"}}; }

Json leave_message() { return Json{{"type", "leave"}}; }

}  // namespace wvl
