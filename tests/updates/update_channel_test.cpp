// The manifest check against real HTTPS channels on 127.0.0.1.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "core/validation_error.h"
#include "update_fixture.h"
#include "updates/secure_updates.h"
#include "updates/update_http.h"

namespace wvl::test {
namespace {

// The legacy manifest offers 7.0.0 while the primary bodies in these tests mostly offer 7.1.0, so
// the version or installer address in the result tells which channel answered.
class ManifestChannels : public UpdateFixture {
protected:
    std::string legacy_manifest() const { return manifest("7.0.0", legacy_url("Warvel_Setup_7.0.0.exe"), kDigest); }
};

// The legacy server has a valid manifest ready too, so its empty hit list shows that a good
// primary answer ends the search.
TEST_F(ManifestChannels, PrimaryAnswersWithTheUpdateUserAgent) {
    primary.on("/updates/update.json", serve_bytes(manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), kDigest)));
    legacy.on("/update.json", serve_bytes(legacy_manifest()));
    const Json got = get_manifest(settings);
    EXPECT_EQ(got["version"], "7.1.0");
    // 6.5.1 is the version the client reports as its own; the same_version row of check_cases
    // relies on the same number.
    EXPECT_EQ(primary.last_user_agent(), "Warvel/6.5.1");
    EXPECT_TRUE(legacy.hits().empty());
}

// Each way the primary channel can fail; the legacy manifest is used then.
struct PrimaryFailure {
    // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // Runs before get_manifest and may change the primary server's replies, the settings, or both.
    // The fixture is passed for rows that need the legacy server's port.
    std::function<void(UpdateFixture&, HttpsServer&, UpdateSettings&)> arrange;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const PrimaryFailure& c, std::ostream* out) { *out << c.name; }

class FallThrough : public ManifestChannels, public ::testing::WithParamInterface<PrimaryFailure> {};

// The arrangement must come before get_manifest, which reads the changed settings. The installer
// address proves that the legacy manifest was the one returned, whatever went wrong on the primary
// channel.
TEST_P(FallThrough, LegacyManifestIsUsed) {
    GetParam().arrange(*this, primary, settings);
    legacy.on("/update.json", serve_bytes(legacy_manifest()));
    const Json got = get_manifest(settings);
    EXPECT_EQ(got["installer_url"], legacy_url("Warvel_Setup_7.0.0.exe"));
    EXPECT_EQ(legacy.last_user_agent(), "Warvel/6.5.1");
    EXPECT_TRUE(elsewhere.hits().empty());
}

// At namespace scope, so the captureless lambdas in the table can use it; they read it when a test
// runs, not when the table is built.
const std::string kPath = "/updates/update.json";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, FallThrough,
    ::testing::Values(
        PrimaryFailure{"not_found", [](UpdateFixture&, HttpsServer&, UpdateSettings&) {}},
        PrimaryFailure{"unreachable",
                       [](UpdateFixture&, HttpsServer&, UpdateSettings& s) { s.primary_connect_port = 1; }},
        PrimaryFailure{"server_error", [](UpdateFixture&, HttpsServer& p, UpdateSettings&) { p.on(kPath, serve_status(500)); }},
        PrimaryFailure{"redirect",
                       [](UpdateFixture& f, HttpsServer& p, UpdateSettings&) {
                           // The target is the legacy server's real port, which the fixture
                           // constructor has already put into the settings by the time this runs.
                           p.on(kPath, serve_redirect("https://127.0.0.1:" + std::to_string(f.settings.legacy_connect_port) +
                                                      "/update.json"));
                       }},
        PrimaryFailure{"oversized",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) { p.on(kPath, serve_generated(65'537)); }},
        PrimaryFailure{"huge_body",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) { p.on(kPath, serve_generated(50'000'000)); }},
        PrimaryFailure{"stalled_body",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings& s) {
                           p.on(kPath, serve_stalled(p));
                           // Shortens the fixture's 10 seconds, which this row would otherwise
                           // have to wait out before the legacy channel is tried.
                           s.manifest_timeout = std::chrono::seconds(2);
                       }},
        PrimaryFailure{"json_array",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) { p.on(kPath, serve_bytes("[1, 2]")); }},
        PrimaryFailure{"not_json",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) { p.on(kPath, serve_bytes("{\"version\":")); }},
        PrimaryFailure{"byte_order_mark",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) {
                           // EF BB BF is the UTF-8 byte order mark. The manifest after it is well
                           // formed, so the mark alone has to cause the refusal.
                           p.on(kPath, serve_bytes("\xEF\xBB\xBF" + manifest("7.1.0", "https://localhost/updates/Warvel_Setup_7.1.0.exe",
                                                                               std::string(64, 'a'))));
                       }},
        PrimaryFailure{"invalid_utf8",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) {
                           // C3 opens a two-byte UTF-8 sequence, but 28 is a plain "(" and not a
                           // continuation byte, so the text is not valid UTF-8.
                           p.on(kPath, serve_bytes("{\"version\":\"7.1.0\",\"notes\":\"\xC3\x28\"}"));
                       }},
        PrimaryFailure{"installer_url_number",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) {
                           // Version and digest are well formed here; only the type of
                           // installer_url is wrong, a number where a string is expected.
                           p.on(kPath, serve_bytes(R"({"version":"7.1.0","installer_url":7,"sha256":")" +
                                                   std::string(64, 'a') + "\"}"));
                       }},
        PrimaryFailure{"bad_version",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) {
                           // Address and digest have the accepted form, which leaves the "-rc1"
                           // suffix as the reason for refusal.
                           p.on(kPath, serve_bytes(manifest("7.1.0-rc1", "https://localhost/updates/Warvel_Setup_7.1.0.exe",
                                                            std::string(64, 'a'))));
                       }},
        PrimaryFailure{"installer_off_channel",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) {
                           p.on(kPath, serve_bytes(manifest("7.1.0", "https://localhost:443/updates/Warvel_Setup_7.1.0.exe",
                                                            std::string(64, 'a'))));
                       }},
        PrimaryFailure{"short_digest",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings&) {
                           // Three hexadecimal digits instead of the 64 of a SHA-256 digest.
                           p.on(kPath, serve_bytes(manifest("7.1.0", "https://localhost/updates/Warvel_Setup_7.1.0.exe", "abc")));
                       }},
        PrimaryFailure{"untrusted_certificate",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings& s) {
                           p.on(kPath, serve_bytes("{}"));
                           // This CA signed the legacy server's certificate, not the primary's, so
                           // the primary's chain leads to no trusted anchor.
                           s.primary_ca_file = authorities().server_ca_file;
                       }},
        PrimaryFailure{"system_store_only",
                       [](UpdateFixture&, HttpsServer& p, UpdateSettings& s) {
                           p.on(kPath, serve_bytes("{}"));
                           // The web CA is generated anew for each test run, so without its file
                           // nothing vouches for the primary's certificate.
                           s.primary_ca_file.clear();
                       }},
        PrimaryFailure{"host_name_mismatch",
                       [](UpdateFixture& f, HttpsServer&, UpdateSettings& s) {
                           // The legacy server's certificate names only 127.0.0.1.
                           s.primary_connect_port = f.settings.legacy_connect_port;
                           // Trusting the CA that signed the legacy certificate lets the chain
                           // verify, so the failure comes from the name: "localhost" is requested,
                           // the certificate says 127.0.0.1.
                           s.primary_ca_file = authorities().server_ca_file;
                       }}),
                          // clang-format on
                          [](const auto& info) { return std::string(info.param.name); });

// Checks both sides of the limit with the same manifest: a body of MANIFEST_MAX_BYTES is parsed,
// and one more blank makes it fail.
TEST_F(ManifestChannels, ExactlyTheLimitIsReadAndOneMoreByteIsRefused) {
    std::string body = manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), kDigest);
    body.resize(MANIFEST_MAX_BYTES, ' ');  // JSON allows trailing blanks
    primary.on("/updates/update.json", serve_bytes(body));
    EXPECT_EQ(get_manifest(settings)["version"], "7.1.0");

    primary.on("/updates/update.json", serve_bytes(body + " "));
    // The legacy channel gets the long body too; with a usable manifest there, the fall-through
    // would hide the primary's refusal. Hence the same message appears twice below.
    legacy.on("/update.json", serve_bytes(body + " "));
    EXPECT_EQ(failure_of(settings),
              "Não foi possível verificar a atualização por HTTPS: Manifesto muito grande.; Manifesto muito grande.");
}

// The two channels fail for different reasons, so the expected text also fixes the order of the
// messages: "[]" is valid JSON but not an object, and the legacy address ends in "?x", a query
// that is not allowed.
TEST_F(ManifestChannels, BothFailingJoinsTheirMessagesPrimaryFirst) {
    primary.on("/updates/update.json", serve_bytes("[]"));
    legacy.on("/update.json", serve_bytes(manifest("7.0.0", primary_url("Warvel_Setup_7.0.0.exe") + "?x", kDigest)));
    EXPECT_EQ(failure_of(settings),
              "Não foi possível verificar a atualização por HTTPS: Manifesto inválido.; "
              "A atualização requer HTTPS sem parâmetros ou redirecionamentos.");
}

// Both channels redirect, since a good legacy answer would end the check without an error. The
// server at the target must see no request from either attempt.
TEST_F(ManifestChannels, RedirectIsRefusedBeforeItsTargetIsContacted) {
    elsewhere.on("/update.json", serve_bytes(legacy_manifest()));
    primary.on("/updates/update.json", serve_redirect(elsewhere_url("update.json")));
    legacy.on("/update.json", serve_redirect(elsewhere_url("update.json")));
    const std::string refused = "Redirecionamento de atualização recusado antes de acessar o destino.";
    EXPECT_EQ(failure_of(settings), "Não foi possível verificar a atualização por HTTPS: " + refused + "; " + refused);
    EXPECT_TRUE(elsewhere.hits().empty());
}

// The primary has no reply set up and fails first, so each failure_of call goes on to the legacy
// channel, where the certificate check decides.
TEST_F(ManifestChannels, LegacyChannelTrustsOnlyItsOwnCertificateFile) {
    legacy.on("/update.json", serve_bytes(legacy_manifest()));
    // The web CA is trusted for the primary channel, never for the legacy one.
    settings.legacy_ca_file = authorities().primary_ca_file;
    const std::string with_other_anchor = failure_of(settings);
    // The separator stands between the messages of two failed channels, so finding it shows that
    // the legacy channel failed as well.
    EXPECT_NE(with_other_anchor.find("; "), std::string::npos);
    // The word comes from the TLS library's English error text, which tells a failed verification
    // from a refused HTTP reply.
    EXPECT_NE(with_other_anchor.find("certificate"), std::string::npos) << with_other_anchor;

    // An anchor file that does not exist must make the channel fail rather than fall back to some
    // other source of trust.
    settings.legacy_ca_file = authorities().directory / "missing.crt";
    EXPECT_NE(failure_of(settings), "(no failure)");
    // Covers both attempts above: the handshake fails before a request is sent.
    EXPECT_EQ(legacy.hits().size(), 0u);
}

TEST_F(ManifestChannels, AddressOutsideTheChannelsIsNeverContacted) {
    // open_update has to refuse the address itself, as no manifest check comes before it here.
    // This one has the legacy host but the port of another server; the next has the right host and
    // path but a spelled-out port.
    EXPECT_THROW(open_update(elsewhere_url("update.json"), settings), ValidationError);
    EXPECT_THROW(open_update("https://localhost:443/updates/update.json", settings), ValidationError);
    EXPECT_TRUE(elsewhere.hits().empty());
    EXPECT_TRUE(primary.hits().empty());
}

// What the update thread puts on the queue, for manual and automatic checks.
struct CheckCase {
    const char* name;
    std::string primary_body;  // empty: the primary channel answers 404
    std::string legacy_body;   // empty: 404
    // nullopt means that the check must leave the queue empty.
    std::optional<EventRecord> manual;
    std::optional<EventRecord> automatic;
};

void PrintTo(const CheckCase& c, std::ostream* out) { *out << c.name; }

// Expects kDigest in each row, including the one whose manifest carries capital letters.
EventRecord available(const std::string& version, const std::string& url, const std::string& notes) {
    return EventRecord{events::UpdateAvailable{version, url, kDigest, notes}, std::nullopt};
}

// clang-format off
std::vector<CheckCase> check_cases() {
    const std::string url = "https://localhost/updates/Warvel_Setup_7.0.0.exe";
    // Expected back in lower case, as 64 times "a", which equals kDigest. The same row puts
    // blanks, a tab and a newline around the other fields, and the expected event has them
    // trimmed.
    const std::string upper(64, 'A');
    // With neither body set, both servers answer 404, so the same refusal appears twice, joined by
    // "; ".
    const std::string both_failed =
        "Não foi possível verificar a atualização por HTTPS: Resposta HTTP recusada: HTTP/1.1 404 Not Found; "
        "Resposta HTTP recusada: HTTP/1.1 404 Not Found";
    const EventRecord current{events::UpdateCurrent{}, std::nullopt};
    // An automatic check reports only an available update; being up to date or failing stays
    // silent. Version groups compare as numbers, so "6.05.1" equals 6.5.1 and counts as current.
    return {
        {"newer_capital_digest",
         Json{{"version", " 7.0.0 "}, {"installer_url", " " + url + "\t"}, {"sha256", upper}, {"notes", "  Correções\n"}}.dump(), "",
         available("7.0.0", url, "Correções"), available("7.0.0", url, "Correções")},
        {"same_version", manifest("6.5.1", "https://localhost/updates/Warvel_Setup_6.5.1.exe", kDigest), "", current,
         std::nullopt},
        {"leading_zero_same_version", manifest("6.05.1", "https://localhost/updates/Warvel_Setup_6.5.1.exe", kDigest), "",
         current, std::nullopt},
        {"older_version", manifest("6.4.9", "https://localhost/updates/Warvel_Setup_6.4.9.exe", kDigest), "", current,
         std::nullopt},
        // Offered, because 6.5.1.0 reads as longer than 6.5.1; installing it is refused later.
        {"four_groups", manifest("6.5.1.0", "https://localhost/updates/Warvel_Setup_6.5.1.exe", kDigest), "",
         available("6.5.1.0", "https://localhost/updates/Warvel_Setup_6.5.1.exe", ""),
         available("6.5.1.0", "https://localhost/updates/Warvel_Setup_6.5.1.exe", "")},
        {"from_legacy", "",
         manifest("7.0.0", "https://127.0.0.1:8766/Warvel_Setup_7.0.0.exe", kDigest, "Notas"),
         available("7.0.0", "https://127.0.0.1:8766/Warvel_Setup_7.0.0.exe", "Notas"),
         available("7.0.0", "https://127.0.0.1:8766/Warvel_Setup_7.0.0.exe", "Notas")},
        {"both_fail", "", "", EventRecord{events::UpdateError{both_failed}, std::nullopt}, std::nullopt},
    };
}
// clang-format on

class UpdateCheck : public ManifestChannels, public ::testing::WithParamInterface<CheckCase> {};

// run() is called directly on the test's own thread, so its records are on the queue when it
// returns and drain() needs no waiting. Each mode gets a fresh queue, so no record carries over.
TEST_P(UpdateCheck, ManualAndAutomaticAnswers) {
    const CheckCase& c = GetParam();
    if (!c.primary_body.empty()) primary.on("/updates/update.json", serve_bytes(c.primary_body));
    if (!c.legacy_body.empty()) legacy.on("/update.json", serve_bytes(c.legacy_body));
    for (const bool manual : {true, false}) {
        auto queue = std::make_shared<EventQueue>();
        UpdateThread(queue, manual, settings).run();
        const auto& expected = manual ? c.manual : c.automatic;
        auto records = queue->drain();
        // ASSERT rather than EXPECT, because records[0] is read below and must exist.
        ASSERT_EQ(records.size(), expected ? 1u : 0u) << (manual ? "manual" : "automatic");
        if (!expected) continue;
        EXPECT_EQ(records[0].type(), expected->type());
        EXPECT_FALSE(records[0].generation.has_value());
        // Comparing the serialized fields covers all of them at once, whichever event type the row
        // expects.
        EXPECT_EQ(records[0].fields().dump(), expected->fields().dump());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, UpdateCheck, ::testing::ValuesIn(check_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// No replies are set up, so both channels answer 404 and the check fails. start() returns before
// the check is done, so the record has to be waited for.
TEST_F(ManifestChannels, FailedCheckIsLoggedAndThreadRunsDetached) {
    auto queue = std::make_shared<EventQueue>();
    UpdateThread::start(queue, true, settings);
    const auto record = wait_for_record(*queue);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->type(), "update_error");

    // The log is read as soon as the record has arrived, so the update thread must write its line
    // before it queues the event.
    std::ifstream log_file(places().log_path);
    std::stringstream text;
    text << log_file.rdbuf();
    EXPECT_NE(
        text.str().find(" | Falha ao verificar atualização: Não foi possível verificar a atualização por HTTPS: "),
        std::string::npos);
}

}  // namespace
}  // namespace wvl::test
