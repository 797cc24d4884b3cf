/*
 * Checks how passwords are hashed, which lengths are accepted and how a stored hash is verified.
 * The hashing test first ties password_hash to a fixed reference string, and the verification
 * table then feeds that string and altered copies of it to password_matches. A second table drives
 * the length limits through password_hash and compares the exact messages. The cost of a check is
 * measured by reading key_derivations() before and after it.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/password.h"
#include "tests/server/store_fixture.h"

namespace wvl::accounts {
namespace {

const std::string SALT = "00112233445566778899aabbccddeeff";
// The layout explains the offsets used below: 13 characters of algorithm, "$", six digits and "$"
// make 21, so the salt fills 21 to 52, a "$" sits at 53 and the 64 key digits start at 54, 118 in
// total. SALT must stay defined above, since this initializer reads it.
const std::string KNOWN =
    "pbkdf2_sha256$600000$" + SALT + "$d43390937c8e83be3b33e1fb9596ddf65cec5880a09786837bde9847aadba95e";

TEST(PasswordHash, MatchesIndependentPbkdf2Reference) {
    const std::string hash = password_hash("correct horse battery", SALT);
    EXPECT_EQ(hash, KNOWN);
    EXPECT_EQ(hash.size(), 118u);
    // Non-ASCII passwords are derived from their UTF-8 bytes.
    EXPECT_EQ(password_hash("sênha-çom-acento", SALT),
              "pbkdf2_sha256$600000$" + SALT + "$e83ecbf4ea0abc6a8a86ded7710cf645b39b075ab8b76b086f07640e35d3e7a3");
}

TEST(PasswordHash, DrawsNewSaltEachTime) {
    const std::string first = password_hash("uma senha qualquer");
    const std::string second = password_hash("uma senha qualquer");
    EXPECT_NE(first.substr(21, 32), second.substr(21, 32));
    // The salt was not given by the caller, so a match shows that checking reads it back from the
    // stored string.
    EXPECT_TRUE(password_matches("uma senha qualquer", second));
}

// The hash unknown logins are checked against: the current form, new each
// time, made without a derivation, and checking against it costs one.
TEST(PasswordHash, UnmatchableHashCostsOneDerivationAndMatchesNothing) {
    // Only differences from a reading are compared, so derivations made by earlier tests do not
    // count.
    const std::uint64_t before_making = key_derivations();
    const std::string first = unmatchable_hash();
    const std::string second = unmatchable_hash();
    EXPECT_EQ(key_derivations(), before_making);
    EXPECT_TRUE(is_current_hash(first));
    EXPECT_NE(first.substr(21, 32), second.substr(21, 32));
    EXPECT_NE(first.substr(54), second.substr(54));
    // Passwords below the 12-character minimum, even the empty one, must still cost one
    // derivation; otherwise a short guess at an unknown login would be answered sooner.
    for (const std::string password : {"", "correct horse battery", "teste-123"}) {
        const std::uint64_t before = key_derivations();
        EXPECT_FALSE(password_matches(password, first)) << password;
        EXPECT_EQ(key_derivations() - before, 1u) << password;
    }
}

struct LengthCase {
    std::string password;
    bool allow_test_password;
    std::string message;  // empty when accepted
    // GoogleTest finds this by argument lookup when it prints a parameter; the size stands in for
    // the text, which in one case is not valid UTF-8.
    friend void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.password.size() << " bytes"; }
};

class PasswordLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(PasswordLength, IsCheckedInCodePoints) {
    const auto& c = GetParam();
    if (c.message.empty()) {
        EXPECT_NO_THROW(password_hash(c.password, SALT, c.allow_test_password));
    } else {
        EXPECT_ACCOUNT_ERROR(password_hash(c.password, SALT, c.allow_test_password), "invalid_password", c.message);
    }
}

// std::string's fill constructor repeats a single char, while "ç" takes two bytes in UTF-8.
std::string repeat(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

// The test-password flag lowers the minimum from 12 to 6 and leaves the maximum at 128.
const std::string ORDINARY = "Use uma senha entre 12 e 128 caracteres.";
const std::string TEST_MINIMUM = "Use uma senha entre 6 e 128 caracteres.";

// Lengths sit on both sides of the limits: 11 and 12, 5 and 6, 128 and 129. The 128 "ã" are 256
// bytes, so a limit in bytes would refuse them. The last password is 16 bytes long, within range
// by any count, so its refusal comes from the invalid UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Lengths, PasswordLength,
    ::testing::Values(LengthCase{repeat("a", 11), false, ORDINARY},
                      LengthCase{repeat("ç", 11), false, ORDINARY},  // 22 bytes, still 11 characters
                      LengthCase{repeat("ç", 12), false, ""}, LengthCase{repeat("a", 129), false, ORDINARY},
                      LengthCase{repeat("a", 5), true, TEST_MINIMUM}, LengthCase{repeat("a", 6), true, ""},
                      LengthCase{repeat("ã", 128), true, ""}, LengthCase{repeat("a", 129), true, TEST_MINIMUM},
                      LengthCase{"senha\xff\xfe-invalida", false, ORDINARY}));

TEST(PasswordHash, RefusesMalformedSaltAsProgrammingError) {
    // The first salt is too short; the second has the right length but is not hexadecimal.
    EXPECT_THROW(password_hash("correct horse battery", std::string("00112233")), std::invalid_argument);
    EXPECT_THROW(password_hash("correct horse battery", std::string(32, 'G')), std::invalid_argument);
}

// The name becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct MatchCase {
    std::string name;
    std::string password;
    std::string encoded;
    bool matches;
    friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }
};

class PasswordMatches : public ::testing::TestWithParam<MatchCase> {};

TEST_P(PasswordMatches, ChecksStoredHash) {
    EXPECT_EQ(password_matches(GetParam().password, GetParam().encoded), GetParam().matches);
}

// KNOWN.substr(13) starts at the first "$", so only the algorithm name changes there. The
// upper-case key spells the same bytes, yet must not match. Malformed hashes and unacceptable
// passwords have to come back as false, since an exception would fail the case.
INSTANTIATE_TEST_SUITE_P(
    Hashes, PasswordMatches,
    ::testing::Values(
        MatchCase{"right", "correct horse battery", KNOWN, true},
        MatchCase{"wrong", "correct horse batterY", KNOWN, false},
        // The right key for 1000 iterations: another count never matches.
        MatchCase{"other_count", "correct horse battery",
                  "pbkdf2_sha256$1000$" + SALT + "$7b45bab25588ef932d09a1d56ad6911d7d7c1759dedf18cb663cd6c3034bd67b",
                  false},
        MatchCase{"other_algorithm", "correct horse battery", "pbkdf2_sha1" + KNOWN.substr(13), false},
        MatchCase{"upper_case_key", "correct horse battery",
                  KNOWN.substr(0, 54) + "D43390937C8E83BE3B33E1FB9596DDF65CEC5880A09786837BDE9847AADBA95E", false},
        MatchCase{"extra_part", "correct horse battery", KNOWN + "$x", false},
        MatchCase{"three_parts", "correct horse battery", "pbkdf2_sha256$600000$" + SALT, false},
        MatchCase{"empty", "correct horse battery", "", false},
        MatchCase{"too_long", std::string(129, 'a'), KNOWN, false},
        MatchCase{"not_text", "correct horse \xff", KNOWN, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace wvl::accounts
