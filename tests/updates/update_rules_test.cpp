// Pure rules: version readings, address rules, signature report rules, the
// PowerShell command form and the check guard.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "core/validation_error.h"
#include "update_fixture.h"
#include "updates/trusted_publisher.h"
#include "updates/update_checker.h"
#include "updates/update_prompt.h"
#include "updates/update_urls.h"
#include "updates/versions.h"

namespace wvl {
namespace {

using test::message_of;

// Checks the update rules as plain calls, with no network, file or process behind them. Validators
// run inside message_of, which hands back the text of the failure, or "" when the call went
// through, so the expected Portuguese messages are compared in full. Address and signature rules
// are tables of cases that parameterised tests feed one by one to the same validators. The checker
// tests replace time with a hand-fired timer and replace the check itself with a callback that
// records each start, so the order of calls in a test body is the order of events.
TEST(Versions, TupleAndNormalizedReadings) {
    EXPECT_EQ(version_text(version_tuple("6.5.1")), "6.5.1");
    // This reading is lenient: blanks around the text are trimmed and the "-beta" suffix is
    // dropped instead of refused.
    EXPECT_EQ(version_text(version_tuple(" 6.5.1-beta ")), "6.5.1");
    // An empty group counts as 0, while the strict reading below refuses the same text.
    EXPECT_EQ(version_text(version_tuple("6..1")), "6.0.1");
    // Empty text still gives one group, 0, so there is a value to compare.
    EXPECT_EQ(version_text(version_tuple("")), "0");
    EXPECT_EQ(version_text(normalized_version("6.5.1")), "6.5.1.0");
    EXPECT_EQ(version_text(normalized_version(" 7 ")), "7.0.0.0");
    EXPECT_EQ(version_text(normalized_version("007.05.1")), "7.5.1.0");
    // One fault per text: nothing at all, an empty group, a fifth group, a suffix, a leading
    // letter, a blank inside, a sign, and a digit six from another script, which a Unicode-aware
    // digit test would let through.
    for (const char* bad : {"", "6..1", "6.5.1.0.0", "6.5.1-beta", "v7", "6. 5", "+6", "٦.5.1"})
        EXPECT_EQ(message_of([&] { normalized_version(bad); }), "Versão do instalador inválida.") << bad;
}

TEST(Versions, ComparisonsThatDecideOffersAndInstalls) {
    // A prefix is smaller, so 6.5.1.0 is offered while 6.5.1 runs...
    EXPECT_GT(version_tuple("6.5.1.0"), version_tuple("6.5.1"));
    // ...but both pad to the same four groups, so it is never installed.
    EXPECT_EQ(normalized_version("6.5.1.0"), normalized_version("6.5.1"));
    // Leading zeros do not count: the group "05" is 5.
    EXPECT_EQ(version_tuple("6.05.1"), version_tuple("6.5.1"));
    // Groups compare as numbers. As text, "6.10.0" would sort before "6.9.9" and the newer version
    // would look older.
    EXPECT_GT(version_tuple("6.10.0"), version_tuple("6.9.9"));
    // Groups of any length compare by value, without overflow.
    EXPECT_GT(version_tuple("6.100000000000000000000000"), version_tuple("6.99999999999999999999999"));
    // The left value is 2^64, one more than an unsigned 64-bit integer holds. A reading clamped to
    // that limit, or taken through a double, would make the two equal.
    EXPECT_LT(normalized_version("18446744073709551616"), normalized_version("18446744073709551617"));
}

// Sets only the two hosts that the address table is written against; the other settings keep their
// defaults.
UpdateSettings rule_settings() {
    UpdateSettings settings;
    settings.web_host = "warvel.example";
    settings.server_address = "198.51.100.7";
    return settings;
}

// One address with the outcome of both validators. The two messages differ only for the manifest
// and its signature file, which are valid update addresses but not installers.
struct UrlCase {
    const char* url;
    const char* update_error;     // validate_update_url; "" passes
    const char* installer_error;  // validate_installer_url with a valid digest
};

// GoogleTest finds this by argument-dependent lookup and prints the address in place of the raw
// bytes of the struct.
void PrintTo(const UrlCase& c, std::ostream* out) { *out << c.url; }

class UpdateUrlRules : public ::testing::TestWithParam<UrlCase> {};

// Expected for a wrong or missing scheme, a query or a fragment; a bare "?" with nothing after it
// is already refused. The scheme itself may be in capitals.
constexpr const char* kHttps = "A atualização requer HTTPS sem parâmetros ou redirecionamentos.";
// The part between "//" and the path must be spelt exactly like one of the two channels. Even
// ":443", which names the same endpoint as no port at all, is refused, and so are a host in
// capitals and a user name before the host.
constexpr const char* kOutside = "Endereço fora dos canais HTTPS do Warvel.";
constexpr const char* kBadFile = "Arquivo de atualização inválido.";
// Covers two situations: a digest that is not 64 hex digits, and an address that passes the update
// rule but names the manifest or its signature instead of an installer.
constexpr const char* kBadInstaller = "O instalador requer endereço HTTPS e SHA-256 válidos.";

TEST_P(UpdateUrlRules, AcceptsOnlyTheTwoChannelsFolders) {
    const UrlCase& c = GetParam();
    const UpdateSettings settings = rule_settings();
    EXPECT_EQ(message_of([&] { validate_update_url(c.url, settings); }), c.update_error) << c.url;
    // The digest is well formed in every case, so a failure here can come only from the address.
    EXPECT_EQ(message_of([&] { validate_installer_url(c.url, std::string(64, 'a'), settings); }), c.installer_error)
        << c.url;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateUrlRules,
    ::testing::Values(
        UrlCase{"https://warvel.example/updates/update.json", "", kBadInstaller},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.exe", "", ""},
        UrlCase{"HTTPS://warvel.example/updates/Warvel_Setup_6.6.0.exe", "", ""},
        UrlCase{"https://198.51.100.7:8766/update.json", "", kBadInstaller},
        UrlCase{"https://warvel.example/updates/update.json.sig", "", kBadInstaller},
        UrlCase{"https://198.51.100.7:8766/update.json.sig", "", kBadInstaller},
        UrlCase{"https://warvel.example/updates/update.sig", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/update.json.sig.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.exe.sig", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/update.json.sig", kBadFile, kBadFile},
        UrlCase{"https://198.51.100.7:8766/Warvel_Setup_10.0.12.exe", "", ""},
        UrlCase{" https://warvel.example/updates/Warvel_Setup_6.6.0.exe\n", "", ""},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.exe?x=1", kHttps, kHttps},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.exe?", kHttps, kHttps},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.exe#top", kHttps, kHttps},
        UrlCase{"http://warvel.example/updates/Warvel_Setup_6.6.0.exe", kHttps, kHttps},
        UrlCase{"ftp://warvel.example/updates/update.json", kHttps, kHttps},
        UrlCase{"//warvel.example/updates/update.json", kHttps, kHttps},
        UrlCase{"https://warvel.example:443/updates/Warvel_Setup_6.6.0.exe", kOutside, kOutside},
        UrlCase{"https://WARVEL.example/updates/update.json", kOutside, kOutside},
        UrlCase{"https://user@warvel.example/updates/update.json", kOutside, kOutside},
        UrlCase{"https://198.51.100.7/update.json", kOutside, kOutside},
        UrlCase{"https://198.51.100.7:8765/update.json", kOutside, kOutside},
        UrlCase{"https://warvel.example.evil.test/updates/update.json", kOutside, kOutside},
        UrlCase{"https:warvel.example/updates/update.json", kOutside, kOutside},
        UrlCase{"https:///updates/update.json", kOutside, kOutside},
        UrlCase{"https://warvel.example /updates/update.json", kOutside, kOutside},
        UrlCase{"https://warvel.example/updates/beta/Warvel_Setup_6.6.0.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/Warvel_Setup_6.6.0.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.0.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6..1.exe", kBadFile, kBadFile},  // empty group
        UrlCase{"https://warvel.example/updates/Warvel_Setup_6.6.0.msi", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/warvel_setup_6.6.0.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/%57arvel_Setup_6.6.0.exe", kBadFile, kBadFile},
        UrlCase{"https://warvel.example/updates/../updates/update.json", kBadFile, kBadFile},
        UrlCase{"https://198.51.100.7:8766/updates/update.json", kBadFile, kBadFile},
        UrlCase{"https://198.51.100.7:8766", kBadFile, kBadFile}));
// clang-format on

TEST(UpdateUrlRule, EmptyHostSettingsNeverMatchAnEmptyAuthority) {
    const UpdateSettings unset;
    EXPECT_EQ(message_of([&] { validate_update_url("https:///updates/update.json", unset); }), kOutside);
}

// Either letter case is accepted for the digest, but nothing is trimmed from it, unlike the
// address, which may carry blanks around it.
TEST(InstallerUrlRule, NeedsSixtyFourHexDigits) {
    const UpdateSettings settings = rule_settings();
    const std::string url = "https://warvel.example/updates/Warvel_Setup_6.6.0.exe";
    for (const std::string& good :
         {std::string(64, 'f'), std::string(64, 'F'), std::string(32, '0') + std::string(32, 'A')})
        EXPECT_EQ(message_of([&] { validate_installer_url(url, good, settings); }), "") << good;
    // Near misses: empty, one digit short, one too many, 64 characters with a "g" among them, and
    // a valid digest behind a blank.
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                   std::string(63, 'a') + "g", " " + std::string(64, 'a')})
        EXPECT_EQ(message_of([&] { validate_installer_url(url, bad, settings); }), kBadInstaller) << bad;
    // The address rule speaks first.
    EXPECT_EQ(message_of([&] { validate_installer_url("http://warvel.example/updates/x", "", settings); }), kHttps);
}

// One signature report with the allowed signers and the expected message, where "" means accepted.
// The name also becomes part of the test's name, so it must be unique and made of letters, digits
// and underscores.
struct ReportCase {
    const char* name;
    Json report;
    std::vector<std::string> allowed;
    const char* error;
};

// Prints the short name, so a failure does not dump the whole report and signer list.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

// Lower case here and capitals in the allowed list, so the valid cases pass only if signers are
// compared without regard to case.
const std::string kSigner(64, 'c');

// clang-format off
std::vector<ReportCase> report_cases() {
    // The starting point for the other reports. Its version has four groups while the test
    // announces "7.0.0"; the two agree once both are padded.
    const Json valid = {{"status", "Valid"}, {"certificate_sha256", kSigner}, {"timestamped", true}, {"version", "7.0.0.0"}};
    // Copies the valid report and overwrites a single field, so the message can be traced to that
    // field and the original stays intact for the next case.
    auto with = [&](const char* key, Json value) {
        Json report = valid;
        report[key] = std::move(value);
        return report;
    };
    // Removing the key is not the same as setting it to null. Both forms are in the table, and
    // both must end in the version message rather than in a JSON error.
    Json without_version = valid;
    without_version.erase("version");
    // The matching signer comes second, so the search has to go past an entry that does not match.
    const std::vector<std::string> listed = {"AAAA", std::string(64, 'C')};
    // Values are taken strictly: the status "valid" in lower case and the timestamp "true" as text
    // both fail, although they look close to the accepted ones.
    return {
        {"valid", valid, listed, ""},
        {"valid_short_version", with("version", "7"), listed, ""},
        {"empty_list", valid, {}, "Editor da atualização ainda não foi configurado."},
        {"not_signed", with("status", "NotSigned"), listed, "A assinatura digital do instalador não é válida."},
        {"hash_mismatch", with("status", "HashMismatch"), listed, "A assinatura digital do instalador não é válida."},
        {"status_lower_case", with("status", "valid"), listed, "A assinatura digital do instalador não é válida."},
        {"no_timestamp", with("timestamped", false), listed, "A assinatura digital do instalador não é válida."},
        {"timestamp_as_text", with("timestamped", "true"), listed, "A assinatura digital do instalador não é válida."},
        {"not_an_object", Json::array(), listed, "A assinatura digital do instalador não é válida."},
        {"other_signer", with("certificate_sha256", std::string(64, 'd')), listed,
         "O instalador não foi assinado pelo editor do Warvel."},
        {"no_signer", with("certificate_sha256", ""), listed, "O instalador não foi assinado pelo editor do Warvel."},
        {"null_version", with("version", nullptr), listed, "Versão do instalador inválida."},
        {"absent_version", without_version, listed, "Versão do instalador inválida."},
        {"garbled_version", with("version", "7.0.0 (build 3)"), listed, "Versão do instalador inválida."},
        {"other_version", with("version", "7.0.1.0"), listed, "A versão assinada não corresponde à atualização anunciada."},
    };
}
// clang-format on

class SignatureReportRules : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SignatureReportRules, ChecksInOrder) {
    const ReportCase& c = GetParam();
    EXPECT_EQ(message_of([&] { validate_signature_report(c.report, "7.0.0", c.allowed); }), c.error);
}

// The last argument names each test after its case instead of its index, so a failing rule can be
// picked out by a filter.
INSTANTIATE_TEST_SUITE_P(Table, SignatureReportRules, ::testing::ValuesIn(report_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The path goes into a script as text, so a quote in a folder name must not end the literal and
// let the rest run as commands.
TEST(SignatureInspection, PathStaysOneLiteralAndCommandIsUtf16Base64) {
    EXPECT_EQ(powershell_literal(R"(C:\Temp\a'b)"), R"('C:\Temp\a''b')");
    // Typographic quotes close a PowerShell literal too.
    EXPECT_EQ(powershell_literal("x\u2019; Remove-Item y"), "'x\u2019\u2019; Remove-Item y'");
    // Each quote character is doubled as itself, not turned into the plain apostrophe, because the
    // path must come out unchanged.
    EXPECT_EQ(powershell_literal("\u2018\u201A\u201B"), "'\u2018\u2018\u201A\u201A\u201B\u201B'");

    const std::string script = signature_script("C:\\Users\\João\\Warvel_Setup_7.0.0.exe");
    // With -LiteralPath, brackets in a folder name are not taken as wildcards.
    EXPECT_NE(script.find("-LiteralPath $path"), std::string::npos);
    // The newline is part of the search, which shows that the assignment ends right after the
    // closing quote.
    EXPECT_NE(script.find("$path = 'C:\\Users\\João\\Warvel_Setup_7.0.0.exe'\n"), std::string::npos);

    // "é" is U+00E9 -> E9 00; the surrogate pair of U+1F600 -> 3D D8 00 DE.
    EXPECT_EQ(encode_powershell_command("aé"), "YQDpAA==");
    // One character becomes two UTF-16 units, four bytes in all, hence the two padding signs.
    EXPECT_EQ(encode_powershell_command("\U0001F600"), "PdgA3g==");
    EXPECT_EQ(encode_powershell_command(""), "");
}

// A single-shot timer the test fires by hand.
struct ManualTimer {
    // Keeps the requested delay beside the callback, so a test can check the delay without waiting
    // for it.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
    // The returned function holds a pointer to this timer, so the timer must be declared before
    // the checker and outlive it.
    UpdateChecker::SingleShot hook() {
        return [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            pending.emplace_back(delay, std::move(fire));
        };
    }
    void fire_all() {
        // Takes the list out before calling anything: a callback that arms a new timer then
        // appends to a fresh list and does not disturb the loop.
        auto due = std::move(pending);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        pending.clear();
        for (auto& entry : due) entry.second();
    }
};

// A return value of true means the check was started. Refused requests must neither reach the
// callback nor arm a timer.
TEST(UpdateChecker, OneCheckAtATimeWithTenSecondReleaseForAutomatic) {
    ManualTimer timer;
    std::vector<bool> started;
    UpdateChecker checker(timer.hook(), [&](bool manual) { started.push_back(manual); });

    EXPECT_FALSE(checker.update_check_running());
    EXPECT_TRUE(checker.check_updates(false));
    ASSERT_EQ(timer.pending.size(), 1u);
    EXPECT_EQ(timer.pending[0].first, std::chrono::milliseconds(10'000));
    // A manual request while the automatic one runs is dropped without a word.
    EXPECT_FALSE(checker.check_updates(true));
    EXPECT_EQ(started, std::vector<bool>{false});

    // Stands for the ten seconds passing: the automatic check frees the guard without any answer.
    timer.fire_all();
    EXPECT_FALSE(checker.update_check_running());

    // A manual check keeps the guard until its answer is handled.
    EXPECT_TRUE(checker.check_updates(true));
    // No timer is armed for a manual check, so only the explicit clear below can free the guard.
    EXPECT_TRUE(timer.pending.empty());
    EXPECT_FALSE(checker.check_updates(false));
    checker.clear_update_check_running();
    EXPECT_TRUE(checker.check_updates(false));
    // Five requests, three starts: the two refused ones left no trace.
    EXPECT_EQ(started, (std::vector<bool>{false, true, false}));
}

// The first check is cleared by hand, but its timer stays pending. When it fires during the second
// check it must free nothing, so a release has to belong to the check that armed it.
TEST(UpdateChecker, StaleReleaseDoesNotFreeALaterCheck) {
    ManualTimer timer;
    int starts = 0;
    UpdateChecker checker(timer.hook(), [&](bool) { ++starts; });
    checker.check_updates(false);
    checker.clear_update_check_running();  // the offer was taken by prompt_update
    EXPECT_TRUE(checker.check_updates(true));
    timer.fire_all();  // the automatic check's 10 s end
    // Had the old timer cleared the guard, the next request would start a third check beside the
    // running one.
    EXPECT_TRUE(checker.update_check_running());
    EXPECT_FALSE(checker.check_updates(true));
    EXPECT_EQ(starts, 2);
}

// The timer lives outside the inner block and still holds the callback after the checker is
// destroyed, as an event loop would.
TEST(UpdateChecker, TimerAfterCheckerIsGoneDoesNothing) {
    ManualTimer timer;
    {
        UpdateChecker checker(timer.hook(), [](bool) {});
        checker.check_updates(false);
    }
    timer.fire_all();  // must not touch the destroyed checker
    // There is no value to compare; the test passes if firing the callback does no harm.
    SUCCEED();
}

TEST(UpdatePrompt, QuestionTextWithAndWithoutNotes) {
    // The second and third values are fillers that must not show up in the question.
    events::UpdateAvailable offer{"7.0.0", "u", "s", ""};
    EXPECT_EQ(update_question(offer),
              "Uma nova versão está disponível: 7.0.0\nVersão instalada: 6.5.1\n\nDeseja atualizar agora?");
    // Notes add their own section before the final question, and their line break is kept as
    // given.
    offer.notes = "Correções de queda.\nNovo HUD.";
    EXPECT_EQ(update_question(offer),
              "Uma nova versão está disponível: 7.0.0\nVersão instalada: 6.5.1\n\nNovidades:\n"
              "Correções de queda.\nNovo HUD.\n\nDeseja atualizar agora?");
}

}  // namespace
}  // namespace wvl
