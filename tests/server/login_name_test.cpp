/*
 * Checks login normalisation with two tables, one pairing accepted inputs with their stored form
 * and one of inputs that must all give the same error, then tests the code-point helpers directly.
 * The rows sit on both sides of the length limits, and a name without an @ follows stricter
 * character rules than an e-mail.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/login_name.h"
#include "tests/server/store_fixture.h"

namespace wvl::accounts {
namespace {

struct Accepted {
    std::string input;
    std::string stored;
    // GoogleTest finds this by argument-dependent lookup and shows the stored form in place of a
    // byte dump.
    friend void PrintTo(const Accepted& c, std::ostream* os) { *os << c.stored; }
};

class NormalizeEmailAccepts : public ::testing::TestWithParam<Accepted> {};

TEST_P(NormalizeEmailAccepts, ReturnsTrimmedFoldedLogin) {
    EXPECT_EQ(normalize_email(GetParam().input), GetParam().stored);
}

// The long rows sit exactly on the limits: 1 + 39 = 40 characters for a user name, and 64 + 1 +
// 185 + 4 = 254 for an e-mail.
INSTANTIATE_TEST_SUITE_P(
    Logins, NormalizeEmailAccepts,
    ::testing::Values(Accepted{"  Fulano@Exemplo.COM \t", "fulano@exemplo.com"},
                      Accepted{"\u00a0Straße@Exemplo.de\u3000", "strasse@exemplo.de"},  // full folding, Unicode spaces
                      Accepted{"JOÃO@exemplo.com.br", "joão@exemplo.com.br"}, Accepted{"a@b.c", "a@b.c"},
                      Accepted{"x@sub.dominio.org", "x@sub.dominio.org"}, Accepted{"a@b..c", "a@b..c"},
                      Accepted{"abc", "abc"}, Accepted{"Jogador_1.PT-br", "jogador_1.pt-br"},
                      Accepted{"0" + std::string(39, 'z'), "0" + std::string(39, 'z')},
                      Accepted{std::string(64, 'a') + "@" + std::string(185, 'b') + ".com",
                               std::string(64, 'a') + "@" + std::string(185, 'b') + ".com"}));

class NormalizeEmailRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(NormalizeEmailRefuses, WithInvalidEmail) {
    EXPECT_ACCOUNT_ERROR(normalize_email(GetParam()), "invalid_email",
                         "Informe um e-mail ou usuário válido (3 a 40 letras, números, ponto, hífen ou sublinhado).");
}

// One past the limits: 1 + 40 = 41 and 64 + 1 + 186 + 4 = 255. The 0xFF string is split so that
// the following c is not read as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(Logins, NormalizeEmailRefuses,
                         ::testing::Values("", "   ", "ab", "_abc", ".abc", "a" + std::string(40, 'b'), "joão",
                                           "nome com espaço", "a@b", "a@.b", "a@b.", "@b.c", "a@b@c.d", "a b@c.d",
                                           "a@b.c d", std::string(64, 'a') + "@" + std::string(186, 'b') + ".com",
                                           std::string("ab\xff") + "c@d.e", "abc!"));

TEST(LoginLengths, CountCodePointsNotBytes) {
    EXPECT_EQ(code_point_count("ação"), 4u);
    // A lead byte with no continuation is malformed UTF-8, reported as npos and not as a count.
    EXPECT_EQ(code_point_count("a\xc3"), std::string::npos);
    EXPECT_EQ(first_code_points("ãããã", 2), "ãã");
    EXPECT_EQ(first_code_points("ab", 5), "ab");
    // An e-mail of 254 code points made of two-byte letters is within the limit.
    const std::string local = "é";
    std::string email;
    // 248 letters and the 6 characters added below make 254 code points but 502 bytes, so a limit
    // counted in bytes would refuse this address.
    for (int i = 0; i < 248; ++i) email += local;
    email += "@b.com";
    EXPECT_EQ(normalize_email(email), email);
}

}  // namespace
}  // namespace wvl::accounts
