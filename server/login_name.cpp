/*
 * Turns typed logins into their stored form by way of code points, so that lengths count
 * characters and not UTF-8 bytes. The strict path refuses malformed UTF-8, folds the text, tests
 * the folded result as an address or user name and encodes it again; the lenient path folds and
 * encodes without a test. Counting and cutting work directly on the UTF-8 bytes.
 */
#include "server/login_name.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "server/account_error.h"

namespace wvl::accounts {
namespace {

// UnicodeString holds UTF-16, so moveIndex32 steps over a surrogate pair as one: U+1F600 is two
// units but gives one element.
std::u32string to_code_points(const icu::UnicodeString& text) {
    std::u32string out;
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1))
        out.push_back(static_cast<char32_t>(text.char32At(i)));
    return out;
}

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool is_email(const std::u32string& text) {
    if (text.size() > MAX_EMAIL_LENGTH) return false;
    const auto at = text.find(U'@');
    if (at == 0 || at == std::u32string::npos) return false;
    for (char32_t c : text)
        if (is_space(c)) return false;
    const std::u32string domain = text.substr(at + 1);
    // The search above stops at the first @, so "a@b@c" leaves "b@c" as its domain and is refused
    // here.
    if (domain.find(U'@') != std::u32string::npos) return false;
    // One or more characters, a full stop, one or more characters: some full
    // stop in the domain must have text on both sides.
    for (std::size_t dot = domain.find(U'.'); dot != std::u32string::npos; dot = domain.find(U'.', dot + 1))
        if (dot > 0 && dot + 1 < domain.size()) return true;
    return false;
}

bool is_user_name(const std::u32string& text) {
    // This check also makes text[0] below a valid read. Capitals need no case of their own because
    // normalize_email folds first: "Ana.1" arrives as "ana.1".
    if (text.size() < 3 || text.size() > 40) return false;
    auto lower_or_digit = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9'); };
    if (!lower_or_digit(text[0])) return false;
    for (std::size_t i = 1; i < text.size(); ++i)
        if (!lower_or_digit(text[i]) && text[i] != U'.' && text[i] != U'_' && text[i] != U'-') return false;
    return true;
}

std::u32string folded(std::string_view value) {
    icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())));
    std::u32string points = to_code_points(text);
    // Text that is all white space ends with begin == end and folds to an empty string.
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && is_space(points[begin])) ++begin;
    while (end > begin && is_space(points[end - 1])) --end;
    icu::UnicodeString trimmed = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(points.data() + begin),
                                                               static_cast<int32_t>(end - begin));
    trimmed.foldCase(U_FOLD_CASE_DEFAULT);  // full folding: "ß" becomes "ss"
    return to_code_points(trimmed);
}

std::string to_utf8(const std::u32string& points) {
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(points.data()), static_cast<int32_t>(points.size()))
        .toUTF8String(out);
    return out;
}

}  // namespace

std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past the whole sequence and sets c negative when it is ill-formed.
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, length, c);
        if (c < 0) return std::string_view::npos;
        ++count;
    }
    return count;
}

std::string first_code_points(std::string_view text, std::size_t count) {
    int32_t i = 0;
    const auto length = static_cast<int32_t>(text.size());
    // Stepping by whole sequences keeps the cut off the middle of a character: two code points of
    // "aéb" are three bytes.
    for (std::size_t n = 0; n < count && i < length; ++n)
        U8_FWD_1(reinterpret_cast<const uint8_t*>(text.data()), i, length);
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

std::string fold_login(std::string_view value) { return to_utf8(folded(value)); }

std::string normalize_email(std::string_view value) {
    // Must run before folded(), which would replace bad bytes with U+FFFD, a character is_email
    // accepts.
    if (code_point_count(value) == std::string_view::npos)
        throw account_error("invalid_email", messages::invalid_email);
    const std::u32string text = folded(value);
    if (!is_email(text) && !is_user_name(text)) throw account_error("invalid_email", messages::invalid_email);
    return to_utf8(text);
}

}  // namespace wvl::accounts
