#include <gtest/gtest.h>

#include "protocol/party_request.h"

namespace wvl {
namespace {

struct LabelCase {
    std::string input;
    int maximum;
    std::string expected;  // empty: refused
};

void PrintTo(const LabelCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class LabelTest : public ::testing::TestWithParam<LabelCase> {};

TEST_P(LabelTest, NormalisesOrRefuses) {
    const auto& c = GetParam();
    if (c.expected.empty()) {
        try {
            label(Json(c.input), "o mundo", c.maximum);
            FAIL() << "accepted " << c.input;
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), "Informe o mundo com até " + std::to_string(c.maximum) + " caracteres.");
        }
    } else {
        EXPECT_EQ(label(Json(c.input), "o mundo", c.maximum), c.expected);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Labels, LabelTest,
    ::testing::Values(
        LabelCase{"  Auroria   Nova  ", 40, "Auroria Nova"},
        LabelCase{std::string(40, 'a'), 40, std::string(40, 'a')},
        LabelCase{std::string(41, 'a'), 40, ""},
        LabelCase{std::string(60, 'h'), 60, std::string(60, 'h')},
        LabelCase{"\xEF\xBC\xA1\xEF\xBD\x95\xEF\xBD\x92\xEF\xBD\x8F\xEF\xBD\x92\xEF\xBD\x89\xEF\xBD\x81", 40,
                  "Auroria"},                                        // full-width letters fold under NFKC
        LabelCase{"Dark\tThais\nNorte", 40, "Dark Thais Norte"},     // tab and line break become spaces
        LabelCase{"\xE3\x80\x80Ilha\xC2\xA0Norte\xE2\x80\xAF", 40, "Ilha Norte"},  // ideographic, no-break spaces
        LabelCase{"Zero\xE2\x80\x8BWidth", 40, ""},                  // U+200B is a format character
        LabelCase{"soft\xC2\xADhyphen", 40, ""},                     // U+00AD
        LabelCase{"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 40, ""},  // ZWJ sequence
        LabelCase{"\xF0\x9F\x90\x89", 40, "\xF0\x9F\x90\x89"},       // a single emoji
        LabelCase{"\xEE\x80\x80", 40, ""},                           // private use
        LabelCase{" \t\n ", 40, ""},                                 // nothing but whitespace
        LabelCase{"Cora\xC3\xA7\xC3\xA3o", 40, "Cora\xC3\xA7\xC3\xA3o"},
        // Whitespace that NFKC leaves alone: separators and the C1/C0 controls
        // that count as space collapse instead of refusing the label.
        LabelCase{"A\x1C\x1D\x1E\x1F" "B", 40, "A B"},
        LabelCase{"A\xC2\x85" "B", 40, "A B"},                      // U+0085 next line
        LabelCase{"\xE1\x9A\x80Ilha\xE2\x80\xA8Norte\xE2\x80\xA9", 40, "Ilha Norte"},  // U+1680, U+2028, U+2029
        // Length counts code points after NFKC: the ligature "ﬁ" becomes two letters.
        LabelCase{std::string(39, 'a') + "\xEF\xAC\x81", 40, ""},
        // Raw text is bounded before NFKC: 16 bytes per character of the limit.
        LabelCase{"Ana" + std::string(634, ' ') + "Bia", 40, "Ana Bia"},
        LabelCase{"Ana" + std::string(635, ' ') + "Bia", 40, ""}));
// clang-format on

TEST(Label, NonTextIsAskedFor) {
    for (const Json& value : {Json(), Json(5), Json::array(), Json(true)}) {
        try {
            label(value, "a hunt", 60);
            FAIL();
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Informe a hunt.");
        }
    }
}

struct CodeCase {
    std::string input;
    std::string expected;  // empty: refused
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

std::string rep(std::string_view piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

class InviteCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(InviteCodeTest, CanonicalOrRefused) {
    const auto& c = GetParam();
    if (c.expected.empty()) {
        try {
            invite_code(Json(c.input));
            FAIL() << "accepted " << c.input;
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Informe o código de oito caracteres da PT.");
        }
    } else {
        EXPECT_EQ(invite_code(Json(c.input)), c.expected);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Codes, InviteCodeTest,
    ::testing::Values(CodeCase{"abcd-2345", "ABCD2345"}, CodeCase{"  ab cd 23 45 ", "ABCD2345"},
                      CodeCase{"ABCD2345-", "ABCD2345"}, CodeCase{"\xC2\xA0" "ABCD2345\xE2\x80\x83", "ABCD2345"},
                      CodeCase{"abcd234\xC3\x9F", ""},      // sharp s expands to SS: nine letters
                      CodeCase{"abc\xC3\x9F" "2345", ""},
                      CodeCase{"ab\xC3\x9F" "2345", "ABSS2345"},  // and counts as two
                      CodeCase{"ABCI2345", ""}, CodeCase{"ABCO2345", ""}, CodeCase{"ABC02345", ""},
                      CodeCase{"ABC12345", ""}, CodeCase{"ABCD\t2345", ""}, CodeCase{"ABCD234", ""},
                      CodeCase{"ABCD23456", ""},
                      CodeCase{"A B C D 2 3 4 5" + std::string(10, ' '), ""},  // 25 code points before clean-up
                      CodeCase{"A B C D 2 3 4 5" + std::string(9, ' '), "ABCD2345"},  // 24 is still read
                      CodeCase{"\xEF\xBC\xA1" "BCD2345", ""},
                      // Trimmed without NFKC: every space of the label rules counts.
                      CodeCase{"\xE2\x81\x9F" "ABCD2345\xE2\x80\xA8", "ABCD2345"},  // U+205F, U+2028
                      CodeCase{"\xC2\x85\xE1\x9A\x80" "ABCD2345\x1C\x1F\xE2\x80\xA9", "ABCD2345"},
                      // The limit counts code points, not bytes: 24 two-byte spaces around the code...
                      CodeCase{rep("\xC2\xA0", 8) + "ABCD2345" + rep("\xC2\xA0", 8), "ABCD2345"},
                      // ...and one more is refused before any clean-up.
                      CodeCase{rep("\xC2\xA0", 9) + "ABCD2345" + rep("\xC2\xA0", 8), ""}));  // full-width A is not in the alphabet
// clang-format on

TEST(InviteCode, NonTextAndDisplayForm) {
    EXPECT_THROW(invite_code(Json(12345678)), ValidationError);
    EXPECT_THROW(invite_code(Json()), ValidationError);
    EXPECT_EQ(display_code(Json("abcd2345")), "ABCD-2345");
    EXPECT_THROW(display_code(Json("nope")), ValidationError);
}

const std::string kId = "0123456789abcdef0123456789abcdef";

std::string request_error(const Json& value) {
    try {
        party_request(value);
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "";
}

TEST(PartyRequest, ShapesAndCanonicalForms) {
    EXPECT_EQ(party_request(Json{{"action", "lobby"}, {"code", "ABCD2345"}}).to_json().dump(), R"({"action":"lobby"})");
    EXPECT_EQ(party_request(Json{{"action", "join"}, {"code", "abcd-2345"}}).to_json().dump(),
              R"({"action":"join","code":"ABCD2345"})");
    auto create =
        party_request(Json{{"hunt", " Totem "}, {"world", "Auroria"}, {"request_id", kId}, {"action", "create"}});
    EXPECT_EQ(create.to_json().dump(),
              R"({"action":"create","request_id":")" + kId + R"(","world":"Auroria","hunt":"Totem"})");
}

TEST(PartyRequest, RefusalsInOrder) {
    std::string upper = kId;
    upper[10] = 'A';
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json::array(), "Escolha criar uma PT ou entrar com um código."},
        {Json("lobby"), "Escolha criar uma PT ou entrar com um código."},
        {Json::object(), "Ação de PT inválida."},
        {Json{{"action", "LOBBY"}}, "Ação de PT inválida."},
        {Json{{"action", "join"}}, "Informe o código de oito caracteres da PT."},
        {Json{{"action", "create"}, {"request_id", upper}, {"world", "W"}, {"hunt", "H"}},
         "Crie uma nova solicitação de PT."},
        // A bad request id is reported before a bad world.
        {Json{{"action", "create"}, {"request_id", "x"}, {"world", 5}, {"hunt", "H"}},
         "Crie uma nova solicitação de PT."},
        {Json{{"action", "create"}, {"request_id", kId}, {"hunt", "H"}}, "Informe o mundo."},
        {Json{{"action", "create"}, {"request_id", kId}, {"world", "W"}, {"hunt", std::string(61, 'h')}},
         "Informe a hunt com até 60 caracteres."},
    };
    for (const auto& [value, message] : cases) EXPECT_EQ(request_error(value), message) << value.dump();
}

TEST(PartyDetails, CanonicalAndRefused) {
    auto details =
        party_details(Json{{"id", kId}, {"code", "abcd-2345"}, {"world", "W"}, {"hunt", "H"}, {"capacity", 8}});
    EXPECT_EQ(details.to_json().dump(),
              R"({"id":")" + kId + R"(","code":"ABCD2345","world":"W","hunt":"H","capacity":5})");

    std::string upper = kId;
    upper[10] = 'A';
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json("x"), "O servidor não informou uma PT válida."},
        {Json{{"code", "ABCD2345"}, {"world", "W"}, {"hunt", "H"}}, "O servidor não informou uma PT válida."},
        {Json{{"id", upper}, {"code", "ABCD2345"}, {"world", "W"}, {"hunt", "H"}},
         "O servidor não informou uma PT válida."},
        {Json{{"id", kId}, {"code", "ABCD"}, {"world", "W"}, {"hunt", "H"}},
         "Informe o código de oito caracteres da PT."},
        {Json{{"id", kId}, {"code", "ABCD2345"}, {"world", ""}, {"hunt", "H"}},
         "Informe o mundo com até 40 caracteres."},
        {Json{{"id", kId}, {"code", "ABCD2345"}, {"world", "W"}}, "Informe a hunt."},
    };
    for (const auto& [value, message] : cases) {
        try {
            party_details(value);
            ADD_FAILURE() << value.dump();
        } catch (const ValidationError& e) {
            EXPECT_EQ(e.what(), message) << value.dump();
        }
    }
}

}  // namespace
}  // namespace wvl
