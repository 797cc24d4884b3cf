#include "core/number_text.h"

namespace wvl {

std::string one_decimal_text(double value) {
    // to_chars with a precision rounds the exact binary value, ties to even,
    // and reads no locale; the largest double needs 309 digits before the point.
    char text[330];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
    if (error != std::errc()) return {};
    return std::string(text, end);
}

std::optional<double> parse_decimal(std::string_view text) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace wvl
