// Signed manifests: the signature and expiry rules on their own, then against
// real HTTPS channels on 127.0.0.1, then the release scripts end to end.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/validation_error.h"
#include "release_keys.h"
#include "tests/support/build_paths.h"
#include "update_fixture.h"
#include "updates/release_signature.h"
#include "updates/secure_updates.h"

namespace wvl::test {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

constexpr auto kInvalid = SIGNATURE_INVALID;
constexpr auto kExpired = MANIFEST_EXPIRED;

// The pair is made on the first call and kept for the whole process, so the public key in the
// settings and the signatures served by a channel belong together. The case tables also call this
// while their parameters are built, before a test body runs.
const ReleaseKey& release_key() {
    static const ReleaseKey key = make_release_key();
    return key;
}

const ReleaseKey& other_key() {
    static const ReleaseKey key = make_release_key();
    return key;
}

// Builds a UTC time from calendar parts without checking them, so callers must pass a date that
// exists.
sys_seconds at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// ---- Expiry text ------------------------------------------------------------

TEST(ManifestExpiry, ReadsOnlyTheStrictUtcForm) {
    EXPECT_EQ(parse_expiry("2027-03-01T12:00:00Z"), at(2027, 3, 1, 12, 0, 0));
    // The epoch is a valid result equal to zero seconds. Failure is a separate empty optional, so
    // callers must test the optional and not the time in it.
    EXPECT_EQ(parse_expiry("1970-01-01T00:00:00Z"), sys_seconds{});
    EXPECT_EQ(parse_expiry("2028-02-29T23:59:59Z"), at(2028, 2, 29, 23, 59, 59));
    // 2000 divides by 400 and is a leap year, while 1900 divides only by 100 and is refused in the
    // list below.
    EXPECT_EQ(parse_expiry("2000-02-29T00:00:00Z"), at(2000, 2, 29, 0, 0, 0));
    EXPECT_EQ(parse_expiry("9999-12-31T23:59:59Z"), at(9999, 12, 31, 23, 59, 59));
    // clang-format off
    for (const char* bad : {"", "2027-03-01", "2027-03-01T12:00Z", "2027-03-01T12:00:00", "2027-03-01T12:00:00z",
                            "2027-03-01t12:00:00Z", "2027-03-01 12:00:00Z", "2027-03-01T12:00:00+00:00",
                            "2027-03-01T12:00:00.5Z", "2027-3-01T12:00:00Z", "27-03-01T12:00:00Z", "+2027-03-01T12:00:00Z",
                            " 2027-03-01T12:00:00Z", "2027-03-01T12:00:00Z ", "2027-13-01T00:00:00Z",
                            "2027-00-10T00:00:00Z", "2027-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2027-04-31T00:00:00Z",
                            "2027-03-00T00:00:00Z", "2027-03-01T24:00:00Z", "2027-03-01T23:60:00Z",
                            "2027-03-01T23:59:60Z", "2027-03-01T-1:00:00Z", "2027-03-0١T00:00:00Z",
                            "2027\xEF\xBC\x8D" "03-01T00:00:00Z"})
        EXPECT_EQ(parse_expiry(bad), std::nullopt) << bad;
    // clang-format on
}

TEST(ManifestExpiry, MustLieAheadOfTheClock) {
    const Json manifest = {{"version", "7.0.0"}, {"expires", "2027-03-01T12:00:00Z"}};
    const auto expires = at(2027, 3, 1, 12, 0, 0);
    EXPECT_EQ(message_of([&] { check_manifest_expiry(manifest, expires - seconds(1)); }), "");
    // Half-way cases count too: one millisecond before the expiry still passes, so the clock must
    // not be rounded up to whole seconds before the comparison.
    EXPECT_EQ(message_of([&] { check_manifest_expiry(manifest, expires - milliseconds(1)); }), "");
    // The expiry instant itself is already too late; the clock has to be strictly earlier.
    EXPECT_EQ(message_of([&] { check_manifest_expiry(manifest, expires); }), kExpired);
    EXPECT_EQ(message_of([&] { check_manifest_expiry(manifest, expires + hours(24 * 365)); }), kExpired);
    // The clock is an hour before the usual expiry here, so these fail for their form: a missing
    // field, a null, a number and a date without a time. They get the invalid manifest message,
    // not the expired one.
    for (const Json& bad : {Json{{"version", "7.0.0"}}, Json{{"expires", nullptr}}, Json{{"expires", 1803988800}},
                            Json{{"expires", "2027-03-01"}}})
        EXPECT_EQ(message_of([&] { check_manifest_expiry(bad, expires - hours(1)); }), "Manifesto inválido.")
            << bad.dump();
}

// ---- Signature and key forms --------------------------------------------------

TEST(ReleaseSignature, Base64IsStrictAndCanonical) {
    EXPECT_EQ(decode_base64("TWFu"), (std::vector<unsigned char>{'M', 'a', 'n'}));
    EXPECT_EQ(decode_base64("TWE="), (std::vector<unsigned char>{'M', 'a'}));
    // T and Q stand for 010011 and 010000. The first eight bits give 'M' and the last four are
    // spare and zero. "TR==" below would give the same byte with spare bits 0001, so it is refused
    // and each byte string keeps a single spelling.
    EXPECT_EQ(decode_base64("TQ=="), (std::vector<unsigned char>{'M'}));
    // Covers the two letters that differ in the URL-safe alphabet: "-_-_" below would be these
    // same three bytes there, and is refused.
    EXPECT_EQ(decode_base64("+/+/"), (std::vector<unsigned char>{0xFB, 0xFF, 0xBF}));
    // Non-zero spare bits, URL-safe letters, blanks, missing or misplaced padding.
    for (const char* bad :
         {"", "TWF", "TWE", "TR==", "TWF=", "-_-_", "TW u", "TWFu\n", "T===", "TQ=a", "=TWF", "TQ==TQ=="})
        EXPECT_EQ(decode_base64(bad), std::nullopt) << bad;
}

TEST(ReleaseSignature, KeySettingHoldsOneOrTwoRawKeys) {
    const std::string key = release_key().public_base64;
    const std::string other = other_key().public_base64;
    EXPECT_EQ(parse_release_keys("")->size(), 0u);
    EXPECT_EQ(parse_release_keys(key)->size(), 1u);
    EXPECT_EQ(parse_release_keys(other + "," + key)->size(), 2u);
    // Sixty-four letters 'a' are valid Base64 but decode to 48 bytes, so only the length rule can
    // refuse them. In the last entry of the list the character before the padding carries four key
    // bits and two spare ones, and 'B' sets a spare bit.
    const std::string hex(64, 'a');
    for (const std::string& bad :
         {hex, key.substr(0, 43), key + ",", "," + key, key + " ", std::string("AAAA"), key.substr(0, 42) + "B="})
        EXPECT_EQ(parse_release_keys(bad), std::nullopt) << bad;
}

struct SignatureCase {
    const char* name;
    // A function instead of a fixed text, because the signature has to be made from the very
    // manifest the test body builds.
    std::function<std::string(const std::string& manifest)> signature_file;
    std::string keys;  // empty: the release key
    bool verifies;
};

void PrintTo(const SignatureCase& c, std::ostream* out) { *out << c.name; }

class ReleaseSignatureFile : public ::testing::TestWithParam<SignatureCase> {};

// message_of gives an empty text when nothing is thrown, which is how a good signature shows. A
// 64-byte signature is 88 characters long. The "truncated" row keeps 84, which are 21 whole groups
// and still decode cleanly, to 63 bytes, so the decoded length has to be checked as well.
TEST_P(ReleaseSignatureFile, VerifiesOnlyTheReleaseKeysSignatureOfTheseBytes) {
    const SignatureCase& c = GetParam();
    const std::string manifest = R"({"version":"7.0.0","expires":"2027-03-01T12:00:00Z"})";
    const std::string keys = c.keys.empty() ? release_key().public_base64 : c.keys;
    EXPECT_EQ(message_of([&] { verify_manifest_signature(manifest, c.signature_file(manifest), keys); }),
              c.verifies ? "" : kInvalid);
}

// Flips one bit in the decoded bytes and encodes them again, so the text stays canonical Base64 of
// 64 bytes and only the signature check itself can refuse it. The input must be valid Base64,
// since the optional is dereferenced unchecked.
std::string flip_last_signature_byte(const std::string& signature_file) {
    auto raw = *decode_base64(signature_file);
    raw.back() ^= 0x01;
    return base64(raw.data(), raw.size());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ReleaseSignatureFile,
    ::testing::Values(
        SignatureCase{"plain", [](const std::string& m) { return release_key().sign(m); }, "", true},
        SignatureCase{"line_end", [](const std::string& m) { return release_key().sign(m) + "\n"; }, "", true},
        SignatureCase{"crlf_line_end", [](const std::string& m) { return release_key().sign(m) + "\r\n"; }, "", true},
        SignatureCase{"rotation_new_key", [](const std::string& m) { return release_key().sign(m); },
                      other_key().public_base64 + "," + release_key().public_base64, true},
        SignatureCase{"rotation_old_key", [](const std::string& m) { return other_key().sign(m); },
                      other_key().public_base64 + "," + release_key().public_base64, true},
        SignatureCase{"other_key", [](const std::string& m) { return other_key().sign(m); }, "", false},
        SignatureCase{"other_bytes", [](const std::string& m) { return release_key().sign(m + " "); }, "", false},
        SignatureCase{"flipped_bit", [](const std::string& m) { return flip_last_signature_byte(release_key().sign(m)); },
                      "", false},
        SignatureCase{"two_line_ends", [](const std::string& m) { return release_key().sign(m) + "\n\n"; }, "", false},
        SignatureCase{"leading_blank", [](const std::string& m) { return " " + release_key().sign(m); }, "", false},
        SignatureCase{"hex_form",
                      [](const std::string& m) {
                          const auto raw = *decode_base64(release_key().sign(m));
                          std::string hex;
                          // The comma joins both appends into the one statement the loop repeats,
                          // high half first: a byte 0xFB becomes "fb". The 64 bytes give 128
                          // digits.
                          for (unsigned char b : raw) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
                          return hex;
                      },
                      "", false},
        SignatureCase{"truncated", [](const std::string& m) { return release_key().sign(m).substr(0, 84); }, "", false},
        SignatureCase{"empty", [](const std::string&) { return std::string(); }, "", false},
        // A build whose key setting cannot be read accepts nothing.
        SignatureCase{"unreadable_key_setting", [](const std::string& m) { return release_key().sign(m); },
                      release_key().public_base64 + ",", false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// ---- Real channels --------------------------------------------------------------

const sys_seconds kNow = at(2027, 3, 1, 12, 0, 0);

// Nothing is signed here. The function returns the manifest text with an expiry field, and publish
// signs exactly those bytes.
std::string signed_manifest(const std::string& version, const std::string& installer_url, const std::string& expires) {
    return Json{{"version", version}, {"installer_url", installer_url}, {"sha256", kDigest}, {"expires", expires}}
        .dump();
}

class SignedChannels : public UpdateFixture {
public:
    SignedChannels() {
        settings.release_public_key = release_key().public_base64;
        // The clock is pinned to kNow, so expiries one second either side of it can be tested
        // without depending on the day or speed of the run.
        settings.now = [] { return system_clock::time_point(kNow); };
    }

    // Serves a manifest and a signature made over the same bytes, with a line end after the
    // signature. The folder must begin and end with a slash because the file names are simply
    // appended: "/updates/" gives "/updates/update.json". The key is a parameter so that a test
    // can sign with the wrong one.
    void publish(HttpsServer& server, const std::string& folder, const std::string& body, const ReleaseKey& key) {
        server.on(folder + "update.json", serve_bytes(body));
        server.on(folder + "update.json.sig", serve_bytes(key.sign(body) + "\n", "text/plain"));
    }

    // Expires at 12:00:01, one second after the pinned clock, which is the tightest whole-second
    // expiry that still passes.
    std::string primary_manifest() const {
        return signed_manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), "2027-03-01T12:00:01Z");
    }
    // The version differs from the primary's 7.1.0, so a result shows which channel it came from.
    std::string legacy_manifest() const {
        return signed_manifest("7.0.0", legacy_url("Warvel_Setup_7.0.0.exe"), "2027-04-01T00:00:00Z");
    }

    std::string failure() const { return failure_of(settings); }
};

TEST_F(SignedChannels, GoodSignatureAndExpiryPass) {
    publish(primary, "/updates/", primary_manifest(), release_key());
    const Json got = get_manifest(settings);
    EXPECT_EQ(got["version"], "7.1.0");
    EXPECT_EQ(got["expires"], "2027-03-01T12:00:01Z");
    // The full list fixes both the order and the number of requests: the manifest first, then its
    // signature, once each.
    EXPECT_EQ(primary.hits(), (std::vector<std::string>{"/updates/update.json", "/updates/update.json.sig"}));
    EXPECT_EQ(primary.last_user_agent(), "Warvel/6.5.1");
    // A primary channel that passes every check ends the search, so the legacy one is not
    // contacted.
    EXPECT_TRUE(legacy.hits().empty());

    // The legacy channel signs with the same key and keeps its own folder form.
    primary.on("/updates/update.json", serve_status(404));
    publish(legacy, "/", legacy_manifest(), release_key());
    EXPECT_EQ(get_manifest(settings)["version"], "7.0.0");
    EXPECT_EQ(legacy.hits(), (std::vector<std::string>{"/update.json", "/update.json.sig"}));
}

// Each way a signed primary channel fails; the legacy channel is tried next.
struct SignedFailure {
    const char* name;
    // Runs inside the test body, because the addresses it needs come from the fixture's running
    // servers. It receives the settings as well, so that a case can shorten a timeout.
    std::function<void(SignedChannels&, HttpsServer& primary, UpdateSettings&)> arrange;
    std::string message;
};

void PrintTo(const SignedFailure& c, std::ostream* out) { *out << c.name; }

class SignedFallThrough : public SignedChannels, public ::testing::WithParamInterface<SignedFailure> {};

TEST_P(SignedFallThrough, ChannelFailsWithItsMessageAndLegacyIsUsed) {
    // What is arranged here has to hold for two rounds, since get_manifest and the later failure()
    // call each ask the primary channel again.
    GetParam().arrange(*this, primary, settings);
    publish(legacy, "/", legacy_manifest(), release_key());
    EXPECT_EQ(get_manifest(settings)["installer_url"], legacy_url("Warvel_Setup_7.0.0.exe"));
    // Matters for the rows that point to the third server: neither an installer address nor a
    // redirected signature may cause a request there.
    EXPECT_TRUE(elsewhere.hits().empty());

    // With the legacy channel gone too, the primary's own message shows.
    legacy.on("/update.json", serve_status(404));
    // The channel messages are joined in the order the channels were tried, primary first, with ";
    // " between them.
    EXPECT_EQ(failure(), "Não foi possível verificar a atualização por HTTPS: " + GetParam().message +
                             "; Resposta HTTP recusada: HTTP/1.1 404 Not Found");
}

const std::string kPrimary = "/updates/update.json";
const std::string kPrimarySig = "/updates/update.json.sig";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SignedFallThrough,
    ::testing::Values(
        SignedFailure{"one_byte_changed",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // Signed as published, then the installer digest is swapped by one character.
                          std::string body = f.primary_manifest();
                          f.publish(p, "/updates/", body, release_key());
                          // Only the manifest handler is replaced below, so the signature of the
                          // old bytes stays in place. The body keeps its length and remains valid
                          // JSON. The search must find the digest, since npos would be no valid
                          // index; primary_manifest puts it there.
                          body[body.find(kDigest)] = 'b';
                          p.on(kPrimary, serve_bytes(body));
                      },
                      std::string(kInvalid)},
        SignedFailure{"other_key",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // The signature is well formed and fits these bytes, but its key is not
                          // the one in the settings.
                          f.publish(p, "/updates/", f.primary_manifest(), other_key());
                      },
                      std::string(kInvalid)},
        SignedFailure{"missing_signature",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // With no signature file set up, the channel reports an invalid
                          // signature and not a refused HTTP answer.
                          p.on(kPrimary, serve_bytes(f.primary_manifest()));
                      },
                      std::string(kInvalid)},
        SignedFailure{"expired",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // 11:59:59 is one second before the pinned clock, and the signature is
                          // good, so only the expiry can fail.
                          f.publish(p, "/updates/",
                                    signed_manifest("7.1.0", f.primary_url("Warvel_Setup_7.1.0.exe"), "2027-03-01T11:59:59Z"),
                                    release_key());
                      },
                      std::string(kExpired)},
        SignedFailure{"expires_this_second",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // Equal to the pinned clock to the second. Together with
                          // primary_manifest, which passes at 12:00:01, this fixes the boundary.
                          f.publish(p, "/updates/",
                                    signed_manifest("7.1.0", f.primary_url("Warvel_Setup_7.1.0.exe"), "2027-03-01T12:00:00Z"),
                                    release_key());
                      },
                      std::string(kExpired)},
        SignedFailure{"signed_without_expiry",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // Here manifest() is used in place of signed_manifest because it adds no
                          // expiry. Once a key is set the field is required, even under a good
                          // signature.
                          f.publish(p, "/updates/", manifest("7.1.0", f.primary_url("Warvel_Setup_7.1.0.exe"), kDigest),
                                    release_key());
                      },
                      "Manifesto inválido."},
        SignedFailure{"signed_local_time_expiry",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          // 15:00 at -03:00 is 18:00 UTC, six hours ahead of the pinned clock. The
                          // refusal is therefore about the written form and not about the time.
                          f.publish(p, "/updates/",
                                    signed_manifest("7.1.0", f.primary_url("Warvel_Setup_7.1.0.exe"), "2027-03-01T15:00:00-03:00"),
                                    release_key());
                      },
                      "Manifesto inválido."},
        // A signature does not excuse any older rule.
        SignedFailure{"signed_but_off_channel",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          f.publish(p, "/updates/", signed_manifest("7.1.0", f.elsewhere_url("Warvel_Setup_7.1.0.exe"),
                                                                    "2027-04-01T00:00:00Z"),
                                    release_key());
                      },
                      "Endereço fora dos canais HTTPS do Warvel."},
        SignedFailure{"signature_redirects",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          f.publish(p, "/updates/", f.primary_manifest(), release_key());
                          // The redirect target holds the correct signature, so a client that
                          // followed it would accept the manifest. The order counts too: publish
                          // sets the signature handler first and the redirect then takes its
                          // place.
                          f.elsewhere.on("/update.json.sig", serve_bytes(release_key().sign(f.primary_manifest())));
                          p.on(kPrimarySig, serve_redirect(f.elsewhere_url("update.json.sig")));
                      },
                      std::string(kInvalid)},
        SignedFailure{"signature_endless",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings&) {
                          f.publish(p, "/updates/", f.primary_manifest(), release_key());
                          // Too long an answer for the signature ends in the signature message,
                          // whereas an oversized manifest has a message of its own.
                          p.on(kPrimarySig, serve_generated(50'000'000));
                      },
                      std::string(kInvalid)},
        SignedFailure{"signature_stalls",
                      [](SignedChannels& f, HttpsServer& p, UpdateSettings& s) {
                          f.publish(p, "/updates/", f.primary_manifest(), release_key());
                          p.on(kPrimarySig, serve_stalled(p));
                          // The manifest timeout also limits the signature request, so it is
                          // shortened here to keep the stall brief. Running out of time is again
                          // reported as an invalid signature.
                          s.manifest_timeout = seconds(2);
                      },
                      std::string(kInvalid)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(SignedChannels, SignatureIsNotFetchedWhenTheManifestAlreadyFailed) {
    // 65,537 is 64 KiB plus one byte, enough to be refused as too large.
    primary.on(kPrimary, serve_generated(65'537));
    primary.on(kPrimarySig, serve_bytes(release_key().sign("x")));
    // The legacy manifest is not a JSON object and has no signature either. The expected text
    // names the signature, so that is checked before the content is judged.
    legacy.on("/update.json", serve_bytes("[]"));
    EXPECT_EQ(failure(),
              "Não foi possível verificar a atualização por HTTPS: Manifesto muito grande.; "
              "Assinatura da atualização inválida.");
    // The signature handler is in place, so its absence from the hits shows that the client did
    // not ask for it.
    EXPECT_EQ(primary.hits(), std::vector<std::string>{kPrimary});
}

TEST_F(SignedChannels, WithoutAKeyNothingChanges) {
    // An empty key setting turns off both the signature and the expiry rule, in contrast to an
    // unreadable setting, which accepts nothing.
    settings.release_public_key.clear();
    // Expired, unsigned and with a garbage signature beside it: read as before,
    // and the signature is never even requested.
    const std::string body = signed_manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), "2001-01-01T00:00:00Z");
    primary.on(kPrimary, serve_bytes(body));
    primary.on(kPrimarySig, serve_bytes("not a signature"));
    EXPECT_EQ(get_manifest(settings)["version"], "7.1.0");
    primary.on(kPrimary, serve_bytes(manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), kDigest)));
    EXPECT_EQ(get_manifest(settings)["version"], "7.1.0");
    // Two get_manifest calls leave two manifest requests and no signature request.
    EXPECT_EQ(primary.hits(), (std::vector<std::string>{kPrimary, kPrimary}));
}

TEST_F(SignedChannels, UpdateThreadReportsExpiredChannels) {
    publish(primary, "/updates/",
            signed_manifest("7.1.0", primary_url("Warvel_Setup_7.1.0.exe"), "2027-02-01T00:00:00Z"), release_key());
    publish(legacy, "/", signed_manifest("7.0.0", legacy_url("Warvel_Setup_7.0.0.exe"), "2027-02-01T00:00:00Z"),
            release_key());
    auto queue = std::make_shared<EventQueue>();
    // run() is called directly on the test's own thread, so its records are already in the queue
    // when it returns and no waiting is needed.
    UpdateThread(queue, true, settings).run();
    auto records = queue->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type(), "update_error");
    EXPECT_EQ(records[0].fields()["message"],
              "Não foi possível verificar a atualização por HTTPS: Manifesto de atualização expirado.; "
              "Manifesto de atualização expirado.");

    // Re-signed with a later expiry, the same release is offered.
    publish(legacy, "/", legacy_manifest(), release_key());
    // The primary channel still serves its expired manifest. The offer of 7.0.0 therefore comes
    // from falling through to the legacy channel.
    UpdateThread(queue, true, settings).run();
    records = queue->drain();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type(), "update_available");
    EXPECT_EQ(records[0].fields()["version"], "7.0.0");
}

// ---- Release scripts ------------------------------------------------------------

std::string read_text(const fs::path& path) {
    // Binary mode keeps the line ends as they are, which matters because a signature covers exact
    // bytes. A file that cannot be opened gives an empty text, not an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The command is wrapped in single quotes, so it must not contain one itself. Output is discarded
// and callers only compare the result with 0.
int run(const std::string& command) { return std::system(("bash -c '" + command + "' >/dev/null 2>&1").c_str()); }

// Derives from UpdateFixture and not from SignedChannels, because the script counts its expiry
// from the real clock and the pinned one would not fit.
class ReleaseScripts : public UpdateFixture {};

TEST_F(ReleaseScripts, KeyMadeOutsideTheTreeSignsWhatTheClientAccepts) {
    // The scripts run on the release machine, a Linux one.
    if (run("true") != 0) GTEST_SKIP() << "no bash here to run the release scripts";
    const fs::path scripts = source_dir() / "scripts";
    const fs::path keys = temp_root / "keys";
    const fs::path out = temp_root / "out";
    const fs::path installer = temp_root / "Warvel_Setup_7.1.0.exe";
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the signing script reads them.
    std::ofstream(installer, std::ios::binary) << "MZ installer bytes";

    // Never inside the repository, never over an existing key.
    EXPECT_NE(run("bash " + (scripts / "release-key.sh").string() + " --no-passphrase " +
                  (source_dir() / "build" / "release-key-test").string()),
              0);
    // The refusal must also come before anything is created at that path.
    EXPECT_FALSE(fs::exists(source_dir() / "build" / "release-key-test"));
    ASSERT_EQ(run("bash " + (scripts / "release-key.sh").string() + " --no-passphrase " + keys.string()), 0);
    // The same command as the one that just succeeded; now that the key exists it has to fail.
    EXPECT_NE(run("bash " + (scripts / "release-key.sh").string() + " --no-passphrase " + keys.string()), 0);
    EXPECT_EQ(fs::status(keys / "warvel-release.key").permissions() & fs::perms::all, fs::perms::owner_read);

    const std::string public_key = read_text(keys / "warvel-release.pub");
    ASSERT_EQ(public_key.size(), 45u) << public_key;  // Base64 of 32 bytes and a line end
    ASSERT_EQ(run("bash " + (scripts / "sign-release.sh").string() + " --key " +
                  (keys / "warvel-release.key").string() + " --version 7.1.0 --installer " + installer.string() +
                  " --url https://localhost/updates/Warvel_Setup_7.1.0.exe --notes \"Correções \\\"urgentes\\\"\" "
                  "--days 2 --out " +
                  out.string()),
              0);

    // These bytes are served unchanged further down. Writing the parsed JSON out again could alter
    // them and break the signature.
    const std::string body = read_text(out / "update.json");
    const Json written = Json::parse(body);
    EXPECT_EQ(written["notes"], "Correções \"urgentes\"");
    EXPECT_EQ(written["sha256"], sha256_hex("MZ installer bytes"));
    const auto expires = parse_expiry(written["expires"].get<std::string>());
    ASSERT_TRUE(expires);
    // Two days are 48 hours. The hour of slack on either side absorbs the running time of the
    // script and the rounding to seconds.
    EXPECT_GT(*expires, system_clock::now() + hours(47));
    EXPECT_LT(*expires, system_clock::now() + hours(49));

    primary.on(kPrimary, serve_bytes(body));
    primary.on(kPrimarySig, serve_bytes(read_text(out / "update.json.sig")));
    // Drops the line end, 45 characters to 44, because the key setting refuses characters after
    // the Base64 text.
    settings.release_public_key = public_key.substr(0, 44);
    EXPECT_EQ(get_manifest(settings)["version"], "7.1.0");
    // Moves the client's clock 49 hours ahead, past the 48-hour expiry, while the served files
    // stay the same.
    settings.now = [] { return system_clock::now() + hours(49); };
    // Searches for the text instead of comparing the whole message, since the legacy channel's own
    // failure is joined to it.
    EXPECT_NE(failure_of(settings).find(std::string(kExpired)), std::string::npos);
}

}  // namespace
}  // namespace wvl::test
