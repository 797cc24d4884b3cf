#pragma once

// Small text and randomness helpers shared by the client, the server and the
// tools. Every rule here is byte-wise ASCII: none follows the C locale, which
// the Qt application switches to the user's.

#include <cstddef>
#include <string>
#include <string_view>

namespace wvl {

// Bytes as lower-case hexadecimal digits, two per byte.
std::string to_hex(std::string_view bytes);

// True for exactly `length` characters from 0-9 and a-f.
bool is_lower_hex(std::string_view text, std::size_t length);

// Character classes and case of ASCII letters only: the <cctype> functions
// follow the process locale, which fixed formats (URL schemes, host names,
// ports) must not.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_alnum(char c) { return is_ascii_digit(c) || is_ascii_alpha(c); }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A-Z changed to a-z; every other byte kept.
std::string ascii_lower(std::string_view text);

// `count` bytes from the operating system's secure random source. Throws
// std::runtime_error when the source fails.
std::string secure_random_bytes(std::size_t count);

// A random version-4 UUID as 32 lower-case hexadecimal digits.
std::string uuid4_hex();
// The same in its 36-character text form (8-4-4-4-12).
std::string uuid4_text();

// An address split into its parts, as written; a "?" or "#" marks a query or
// fragment even when nothing follows it. The scheme is taken only when it is
// a letter followed by letters, digits, "+", "-" or "." before the first ":".
struct UrlParts {
    std::string scheme;
    std::string authority;  // between "//" and the next "/", "?" or "#"
    std::string path;
    std::string query;
    std::string fragment;
    bool has_authority = false;
    bool has_query = false;
    bool has_fragment = false;
};
UrlParts split_url(std::string_view url);

}  // namespace wvl
