/*
 * Turns version texts into lists of numbers that can be compared. Both readers trim the text and
 * split it at the dots; the lenient one then keeps whatever digits it finds, while the strict one
 * throws on anything irregular and pads the result.
 */
#include "updates/versions.h"

#include "core/validation_error.h"

namespace wvl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The pieces are views into the text passed in.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto dot = text.find('.');
        pieces.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return pieces;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

VersionGroup::VersionGroup(std::string_view digits) {
    const auto first = digits.find_first_not_of('0');
    // No digits and all zeros both become "0", so equal numbers have equal text.
    _digits = first == std::string_view::npos ? "0" : std::string(digits.substr(first));
}

std::strong_ordering VersionGroup::operator<=>(const VersionGroup& other) const {
    // Without leading zeros a longer number is a bigger one.
    if (auto by_length = _digits.size() <=> other._digits.size(); std::is_neq(by_length)) return by_length;
    // At equal length, character order is numeric order; "10" against "9" was already settled by
    // length.
    return _digits <=> other._digits;
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

Version version_tuple(std::string_view text) {
    Version version;
    for (std::string_view piece : split_dots(trim_blanks(text))) {
        std::string digits;
        for (char c : piece)
            if (is_digit(c)) digits += c;
        // "v6" counts as 6 and "beta" as 0.
        version.emplace_back(digits);
    }
    return version;
}

Version normalized_version(std::string_view text) {
    const auto pieces = split_dots(trim_blanks(text));
    if (pieces.size() > 4) throw ValidationError("Versão do instalador inválida.");
    Version version;
    for (std::string_view piece : pieces) {
        // Catches an empty text as well as "6." and "6..1".
        if (piece.empty()) throw ValidationError("Versão do instalador inválida.");
        for (char c : piece)
            if (!is_digit(c)) throw ValidationError("Versão do instalador inválida.");
        version.emplace_back(piece);
    }
    // Makes "6.6" equal to "6.6.0"; version_tuple does not pad, so there "6.6" is the smaller.
    version.resize(4, VersionGroup("0"));
    return version;
}

std::string version_text(const Version& version) {
    std::string text;
    for (const auto& group : version) {
        if (!text.empty()) text += '.';
        text += group.digits();
    }
    return text;
}

}  // namespace wvl
