#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wvl::accounts {

inline constexpr int PBKDF2_ITERATIONS = 600000;
inline constexpr std::size_t MAX_PASSWORD_LENGTH = 128;
inline constexpr std::size_t MIN_PASSWORD_LENGTH = 12;
inline constexpr std::size_t MIN_TEST_PASSWORD_LENGTH = 6;

// "pbkdf2_sha256$600000$<salt: 32 hex>$<key: 64 hex>" for the password's
// UTF-8 bytes. `salt` is 32 lower-case hex digits; a new random salt when
// absent. Raises AccountError "invalid_password" for a length outside
// minimum..128 code points (minimum 6 with allow_test_password, else 12) or
// text that is not valid UTF-8.
std::string password_hash(std::string_view password, const std::optional<std::string>& salt = std::nullopt,
                          bool allow_test_password = false);

// True when the password derives the stored key. Runs one full derivation
// for any well-formed hash text; a password that is not valid UTF-8 or longer
// than 128 code points is turned down without one. A hash with another
// iteration count never matches.
bool password_matches(std::string_view password, std::string_view encoded);

// True when the text has the form password_hash writes (algorithm, 600000
// iterations, 32 + 64 lower-case hex digits): only such a hash can match.
bool is_current_hash(std::string_view encoded);

// A hash in the current form with a random salt and a random key: checking a
// password against it costs one full derivation, as against any account's,
// and no known password matches it. Made without a derivation.
std::string unmatchable_hash();

// 32 random bytes from the secure source in URL-safe Base64 without padding:
// 43 characters.
std::string url_safe_token();

// Full key derivations run by this process so far. Sign-in must cost the
// same whether or not the login exists; the store's tests count on this.
std::uint64_t key_derivations();

}  // namespace wvl::accounts
