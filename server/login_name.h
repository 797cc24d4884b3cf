#pragma once

#include <string>
#include <string_view>

namespace wvl::accounts {

inline constexpr std::size_t MAX_EMAIL_LENGTH = 254;

// The login name in its stored form: trimmed and fully case-folded, either an
// e-mail address or a user name. Raises AccountError "invalid_email".
std::string normalize_email(std::string_view value);

// Trims white space at both ends and applies full case folding, nothing
// else. Invalid UTF-8 sequences become U+FFFD.
std::string fold_login(std::string_view value);

// The first `count` code points of valid UTF-8 text (all of it when shorter).
std::string first_code_points(std::string_view text, std::size_t count);

// The number of code points, or npos when the text is not valid UTF-8.
std::size_t code_point_count(std::string_view text);

}  // namespace wvl::accounts
