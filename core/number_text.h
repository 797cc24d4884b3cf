#pragma once

// Numbers of fixed text forms (wire lines, config.json, result.json, the
// manifest, the cards' figures), written and read without the process locale.
// Once the Qt application exists on Linux, printf and strtod follow the user's
// locale, and under a comma locale "0,2" would break every such text.

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace wvl {

// The text "%.1f" gives in the C locale, made without the C runtime's printf:
// the exact binary value rounded to one decimal, an exact half going to the
// even digit (0.25 gives "0.2", 0.35, stored just below, gives "0.3").
std::string one_decimal_text(double value);

// The whole text as a decimal number: an optional '-', digits, an optional
// fraction and exponent, always with a full stop. No blanks, no '+', no hex.
std::optional<double> parse_decimal(std::string_view text);

// The whole text as a base-10 integer of type T (an optional '-' for signed
// types, then digits); nothing for any other text or a value out of range.
template <std::integral T>
std::optional<T> parse_integer(std::string_view text) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace wvl
