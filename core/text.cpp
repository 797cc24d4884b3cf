/*
 * Turns bytes into hexadecimal text, draws random identifiers and cuts URLs into parts. The UUID
 * functions build on one another: secure_random_bytes supplies 16 bytes, uuid4_hex sets the fixed
 * bits and encodes the result with to_hex, and uuid4_text adds the dashes. No function here keeps
 * state between calls.
 */
#include "core/text.h"

#include <stdexcept>

#include "core/platform/system.h"

namespace wvl {

namespace {

bool is_scheme_char(char c) { return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.'; }

}  // namespace

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, so bytes from 0x80 up don't become negative indexes; 0xAF reads digits[10] and
    // digits[15], giving "af".
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = ascii_lower(c);
    return lower;
}

std::string secure_random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (!platform::fill_secure_random(out.data(), count)) throw std::runtime_error("secure random source unavailable");
    return out;
}

std::string uuid4_hex() {
    std::string bytes = secure_random_bytes(16);
    bytes[6] = static_cast<char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Only the top two bits are replaced: 0xFF becomes 0xBF, so this byte's first digit is 8, 9, a
    // or b.
    bytes[8] = static_cast<char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return to_hex(bytes);
}

std::string uuid4_text() {
    const std::string hex = uuid4_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

UrlParts split_url(std::string_view url) {
    UrlParts parts;
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0 && is_ascii_alpha(url.front())) {
        const auto candidate = url.substr(0, colon);
        bool valid = true;
        for (char c : candidate) valid = valid && is_scheme_char(c);
        if (valid) {
            parts.scheme = std::string(candidate);
            url.remove_prefix(colon + 1);
        }
    }
    // The fragment goes before the query, since a "?" after "#" belongs to the fragment:
    // "/a?b#c?d" gives path "/a", query "b" and fragment "c?d".
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        parts.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (const auto question = url.find('?'); question != std::string_view::npos) {
        parts.has_query = true;
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        parts.has_authority = true;
        const auto slash = url.find('/');
        // Without a slash, substr(0, npos) takes all that is left as the authority, and the path
        // stays empty.
        parts.authority = std::string(url.substr(0, slash));
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    parts.path = std::string(url);
    return parts;
}

}  // namespace wvl
