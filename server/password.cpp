/*
 * Makes and checks password hashes, stored as four parts joined by '$'. password_hash and
 * password_matches both reach PBKDF2 through derive, which takes the salt as raw bytes, so
 * from_hex undoes its hex form first. When checking, split_hash stands in front and lets only the
 * current form through to a derivation. url_safe_token uses the same random source but is
 * otherwise independent of the hashes.
 */
#include "server/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "core/text.h"
#include "server/account_error.h"
#include "server/login_name.h"

namespace wvl::accounts {
namespace {

constexpr std::string_view ALGORITHM = "pbkdf2_sha256";
constexpr std::size_t SALT_BYTES = 16;
constexpr std::size_t KEY_BYTES = 32;

// Expects lower-case hex digits, which both callers ensure; "4f" gives 4 * 16 + 15 = 79.
std::string from_hex(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
    return out;
}

std::atomic<std::uint64_t> derivations{0};

// The derived key as 64 lower-case hex digits.
std::string derive(std::string_view password, std::string_view salt_bytes, int iterations) {
    // Relaxed order is enough because the counter guards no other data. It is raised before the
    // call, so a failed derivation counts too.
    derivations.fetch_add(1, std::memory_order_relaxed);
    unsigned char key[KEY_BYTES];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt_bytes.data()),
                          static_cast<int>(salt_bytes.size()), iterations, EVP_sha256(), static_cast<int>(KEY_BYTES),
                          key) != 1)
        throw std::runtime_error("PBKDF2 failed");
    return to_hex(std::string_view(reinterpret_cast<const char*>(key), KEY_BYTES));
}

struct HashParts {
    std::string_view salt;
    std::string_view key;
};

// The salt and key of a hash in the current form; absent for anything else,
// including a hash made with another iteration count.
std::optional<HashParts> split_hash(std::string_view encoded) {
    // The parts are views into `encoded`, which must outlive the result. A trailing '$' adds an
    // empty fifth part, and the text is refused.
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = encoded.find('$', start);
        parts.push_back(encoded.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    if (parts.size() != 4 || parts[0] != ALGORITHM || parts[1] != std::to_string(PBKDF2_ITERATIONS))
        return std::nullopt;
    if (!is_lower_hex(parts[2], SALT_BYTES * 2) || !is_lower_hex(parts[3], KEY_BYTES * 2)) return std::nullopt;
    return HashParts{parts[2], parts[3]};
}

}  // namespace

std::string password_hash(std::string_view password, const std::optional<std::string>& salt, bool allow_test_password) {
    const std::size_t minimum = allow_test_password ? MIN_TEST_PASSWORD_LENGTH : MIN_PASSWORD_LENGTH;
    const std::size_t length = code_point_count(password);
    if (length == std::string_view::npos || length < minimum || length > MAX_PASSWORD_LENGTH)
        throw AccountError("invalid_password", "Use uma senha entre " + std::to_string(minimum) + " e 128 caracteres.");
    // A salt is a caller's programming choice, not user input: a malformed one is a bug.
    if (salt && !is_lower_hex(*salt, SALT_BYTES * 2))
        throw std::invalid_argument("salt must be 32 lower-case hexadecimal digits");
    const std::string salt_hex = salt ? *salt : to_hex(secure_random_bytes(SALT_BYTES));
    return std::string(ALGORITHM) + "$" + std::to_string(PBKDF2_ITERATIONS) + "$" + salt_hex + "$" +
           derive(password, from_hex(salt_hex), PBKDF2_ITERATIONS);
}

std::string unmatchable_hash() {
    // Both random fields need the lengths split_hash demands, 32 and 64 digits; otherwise
    // password_matches would return before deriving and answer faster.
    return std::string(ALGORITHM) + "$" + std::to_string(PBKDF2_ITERATIONS) + "$" +
           to_hex(secure_random_bytes(SALT_BYTES)) + "$" + to_hex(secure_random_bytes(KEY_BYTES));
}

bool is_current_hash(std::string_view encoded) { return split_hash(encoded).has_value(); }

bool password_matches(std::string_view password, std::string_view encoded) {
    // No minimum is applied, since a stored hash may come from a shorter test password.
    const std::size_t length = code_point_count(password);
    if (length == std::string_view::npos || length > MAX_PASSWORD_LENGTH) return false;
    const auto parts = split_hash(encoded);
    if (!parts) return false;
    const std::string key = derive(password, from_hex(parts->salt), PBKDF2_ITERATIONS);
    // split_hash has fixed the stored key at 64 digits, the length derive returns, so the
    // comparison stays within both. The time CRYPTO_memcmp takes does not depend on where they
    // differ.
    return CRYPTO_memcmp(key.data(), parts->key.data(), key.size()) == 0;
}

std::uint64_t key_derivations() { return derivations.load(std::memory_order_relaxed); }

std::string url_safe_token() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const std::string bytes = secure_random_bytes(32);
    std::string out;
    unsigned bits = 0;
    int pending = 0;
    for (unsigned char b : bytes) {
        // New bits enter at the bottom and characters are taken from the top of the pending ones;
        // bits already written are masked off or shifted out. The first byte gives one character
        // and leaves 2 bits.
        bits = (bits << 8) | b;
        pending += 8;
        while (pending >= 6) {
            pending -= 6;
            out.push_back(alphabet[(bits >> pending) & 0x3f]);
        }
    }
    // 32 bytes are 256 bits: 42 characters use 252, and the last 4 bits are moved up by 2 to make
    // the 43rd.
    if (pending > 0) out.push_back(alphabet[(bits << (6 - pending)) & 0x3f]);
    return out;
}

}  // namespace wvl::accounts
