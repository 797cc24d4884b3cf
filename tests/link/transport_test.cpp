/*
 * Checks how link settings turn into TLS settings, whether a client using such settings connects
 * to a local server double or is refused, and what the authentication message contains. The table
 * of TLS setups goes through real sockets; the other tests compare returned values without a
 * connection. The trust anchor can come from an environment variable, which is process-wide state,
 * so the fixture clears it after each of its tests. Certificates come from one set shared by the
 * whole process, while each table row gets its own server and scratch folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "core/platform/system.h"
#include "core/text.h"
#include "link/connection.h"
#include "link/transport.h"
#include "protocol/wire.h"
#include "tests/support/party_server_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace wvl {
namespace {

// The accented name and the password's trailing space are deliberate test data: the payload tests
// would notice escaping or trimming. The party keeps its default, which those tests show to be the
// lobby.
LinkSettings accounts_config() {
    LinkSettings config;
    config.player_name = "João";
    config.auth_mode = "accounts";
    config.login = "ana@example.com";
    config.password = "s3nha ";
    config.server_host = "127.0.0.1";
    return config;
}

class ClientTls : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a path set by one test cannot leak into the next.
    void TearDown() override { wvl::platform::unset_env("WVL_TLS_CA"); }
};

// A path from the environment is passed on without checking that it exists. Falling back to
// another anchor here would hide a mistyped path; the missing file is meant to surface when the
// connection is opened.
TEST_F(ClientTls, UsesTheEnvironmentFileUnchangedEvenWhenMissing) {
    wvl::platform::set_env("WVL_TLS_CA", "/nonexistent/ca.crt");
    auto settings = client_tls(accounts_config());
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->ca_file, "/nonexistent/ca.crt");
    EXPECT_TRUE(settings->check_hostname);
    EXPECT_TRUE(settings->verify_peer);
    EXPECT_EQ(settings->server_host, "127.0.0.1");
    EXPECT_EQ(settings->minimum_version, "TLSv1.2");
}

// Opens one connection to the double and closes it; the failure's text or empty.
std::string open_once(const std::string& host, int port, const ClientTlsSettings& settings) {
    asio::io_context io;
    // Non-empty from the start, so a coroutine that never reaches the assignment counts as a
    // failure, not as a successful connection.
    std::string result = "not finished";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            Connection connection(co_await asio::this_coro::executor);
            result = co_await connection.open(host, port, settings);
            // Runs after a failed open as well, so closing has to cope with a connection that was
            // never established.
            co_await connection.close(std::chrono::seconds(1));
        },
        [](std::exception_ptr error) {
            // An exception from the coroutine leaves through io.run() and fails the test instead
            // of being lost.
            if (error) std::rethrow_exception(error);
        });
    // Blocks until the coroutine is done, which keeps its references to this function's locals
    // valid.
    io.run();
    return result;
}

struct TlsSetupCase {
    const char* name;
    std::string host;          // connected to
    std::string name_checked;  // the settings' server_host
    std::string lowest = "TLSv1.2";
    bool server_names_localhost_only = false;
    bool server_tls12_only = false;
    // The trust-anchor file, made in a scratch folder; empty: the test CA.
    std::function<std::filesystem::path(const std::filesystem::path&)> anchor;
    bool connects = false;
    bool reaches_server = false;  // a TCP connection is made at all
};

// Returns the copy's path. Parent folders are created too, so a nested name such as the accented
// one works in an empty scratch folder.
std::filesystem::path copy_ca(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(test::TestPki::shared().ca, folder / "ca.crt");
    return folder / "ca.crt";
}

// clang-format off
std::vector<TlsSetupCase> tls_setup_cases() {
    // Rows are positional: name, host, checked name, lowest version, localhost-only certificate,
    // TLS 1.2-only server, anchor, connects, reaches the server. Swapping two neighbouring
    // booleans still compiles but changes the case.
    const std::string ip = "127.0.0.1";
    return {
        {"verified_address", ip, ip, "TLSv1.2", false, false, {}, true, true},
        {"empty_host", "", "", "TLSv1.2", false, false, {}, false, false},
        // An empty name would switch the name check off and let this certificate pass.
        {"empty_name_to_check", ip, "", "TLSv1.2", true, false, {}, false, false},
        {"name_too_long_for_server_name_indication", std::string(300, 'a'), std::string(300, 'a'), "TLSv1.2", false,
         false, {}, false, false},
        {"lowest_version_is_applied", ip, ip, "TLSv1.3", false, true, {}, false, true},
        {"lowest_version_tls13", ip, ip, "TLSv1.3", false, false, {}, true, true},
        {"unknown_lowest_version", ip, ip, "TLSv1.9", false, false, {}, false, false},
        {"anchor_below_an_accented_folder", ip, ip, "TLSv1.2", false, false,
         [](const std::filesystem::path& scratch) { return copy_ca(scratch / std::filesystem::path(u8"Usuários/João Ção")); },
         true, true},
        {"anchor_bundle_with_an_unrelated_first", ip, ip, "TLSv1.2", false, false,
         [](const std::filesystem::path& scratch) {
             // With the unrelated CA first, the row passes only if the client loads the whole
             // bundle; reading just the first certificate would leave the server's issuer unknown.
             const auto& pki = test::TestPki::shared();
             auto bundle = scratch / "bundle.crt";
             test::write_bytes(bundle, test::read_bytes(pki.other_ca) + test::read_bytes(pki.ca));
             return bundle;
         },
         true, true},
        {"anchor_without_certificates", ip, ip, "TLSv1.2", false, false,
         [](const std::filesystem::path&) { return test::TestPki::shared().server_ip.key; }, false, false},
        {"anchor_missing", ip, ip, "TLSv1.2", false, false,
         [](const std::filesystem::path& scratch) { return scratch / "missing.crt"; }, false, false},
    };
}
// clang-format on

class TlsSetup : public ::testing::TestWithParam<TlsSetupCase> {};

// Each row must either connect or return an error text, and bad settings must be refused before
// the server sees a connection.
TEST_P(TlsSetup, ChecksCannotFailOpen) {
    const TlsSetupCase& c = GetParam();
    const auto& pki = test::TestPki::shared();
    test::PartyServerDouble::Options options;
    auto pair = c.server_names_localhost_only ? pki.server_no_ip : pki.server_ip;
    options.cert = pair.cert;
    options.key = pair.key;
    options.tls12_only = c.server_tls12_only;
    test::PartyServerDouble server(options);
    test::TempDir scratch;

    ClientTlsSettings settings;
    // An empty function object means the row has no anchor of its own and uses the CA that signed
    // both possible server certificates.
    settings.ca_file = c.anchor ? c.anchor(scratch.path()) : pki.ca;
    settings.server_host = c.name_checked;
    settings.minimum_version = c.lowest;
    std::string error = open_once(c.host, server.port(), settings);
    EXPECT_EQ(error.empty(), c.connects) << error;
    if (c.reaches_server) {
        // The client can finish before the server has counted the connection, so this waits for
        // the count instead of reading it once.
        EXPECT_TRUE(server.wait_until([&](const auto&) { return server.accepted() >= 1; }));
    } else {
        EXPECT_EQ(server.accepted(), 0);
    }
}

// The row's name becomes part of the test's name, so it must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, TlsSetup, ::testing::ValuesIn(tls_setup_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTls, EmptyVariableCountsAsUnset) {
    wvl::platform::set_env("WVL_TLS_CA", "");
    // Both installs, with and without the shipped file, in roots of their own:
    // the build always ships certs/server.crt beside the tests.
    test::TempDir root;
    LinkSettings settings = accounts_config();
    settings.trust_root = root.path();
    // Caught by hand because the message text is compared as well as the type.
    try {
        client_tls(settings);
        FAIL() << "no trust anchor must be an error";
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "Certificado de conexão ausente. Reinstale o Warvel atualizado.");
    }
    std::filesystem::create_directories(root / "certs");
    // The content is not a certificate, which shows that the shipped file is chosen by its
    // presence and not parsed at this stage. Only this file differs from the failing call above.
    test::write_bytes(root.path() / "certs" / "server.crt", "shipped");
    EXPECT_EQ(client_tls(settings)->ca_file, root.path() / "certs" / "server.crt");
}

// The variable is set on purpose: the mode decides first, so even a configured anchor does not
// turn TLS on. An empty mode behaves like "legacy".
TEST_F(ClientTls, LegacyModeIsPlainTcp) {
    wvl::platform::set_env("WVL_TLS_CA", "/nonexistent/ca.crt");
    LinkSettings config = accounts_config();
    for (const char* mode : {"legacy", ""}) {
        config.auth_mode = mode;
        EXPECT_FALSE(client_tls(config)) << mode;
    }
}

// Accounts mode needs both login and password, and a room secret cannot stand in for either.
// Legacy and empty modes look only at the room secret. Pausing turns an otherwise complete set
// into false.
TEST(HasCredentials, FollowsModeAndPause) {
    struct Case {
        const char* mode;
        const char* login;
        const char* password;
        const char* secret;
        bool paused;
        bool expected;
    };
    // clang-format off
    const Case cases[] = {
        {"accounts", "ana", "pw", "", false, true},
        {"accounts", "ana", "pw", "", true, false},
        {"accounts", "", "pw", "", false, false},
        {"accounts", "ana", "", "room", false, false},
        {"legacy", "ana", "pw", "", false, false},
        {"legacy", "", "", "room", false, true},
        {"", "", "", "room", false, true},
        {"legacy", "", "", "room", true, false},
    };
    // clang-format on
    for (const auto& c : cases) {
        LinkSettings config;
        config.auth_mode = c.mode;
        config.login = c.login;
        config.password = c.password;
        config.room_secret = c.secret;
        config.paused = c.paused;
        EXPECT_EQ(has_credentials(config), c.expected) << c.mode << " " << c.login << " " << c.secret;
    }
}

// Comparing the encoded text, not the parsed members, pins their order, the spacing, the unescaped
// UTF-8 and the closing newline. The login travels as "email".
TEST(AuthPayload, MembersInOrderForBothModes) {
    LinkSettings config = accounts_config();
    config.party = PartyRequest::join("ABCD2345");
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(encode_message(auth_payload(config, "6.5.1", id)),
              "{\"type\": \"auth\", \"player_name\": \"João\", \"protocol_version\": 2, \"client_version\": \"6.5.1\", "
              "\"client_instance_id\": \"" +
                  id +
                  "\", \"party\": {\"action\": \"join\", \"code\": \"ABCD2345\"}, "
                  "\"email\": \"ana@example.com\", \"password\": \"s3nha \"}\n");

    // The login and password are still set here, so their absence from the expected text shows
    // that legacy mode leaves them out. A lobby request carries no "code".
    config.auth_mode = "legacy";
    config.room_secret = "segredo";
    config.party = PartyRequest::lobby();
    EXPECT_EQ(encode_message(auth_payload(config, "6.5.1", id)),
              "{\"type\": \"auth\", \"player_name\": \"João\", \"protocol_version\": 2, \"client_version\": \"6.5.1\", "
              "\"client_instance_id\": \"" +
                  id + "\", \"party\": {\"action\": \"lobby\"}, \"secret\": \"segredo\"}\n");
}

TEST(AuthPayload, AResumeTokenFollowsThePasswordAndNeverTheRoomSecret) {
    LinkSettings config = accounts_config();
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string token(43, 'T');
    EXPECT_EQ(encode_message(auth_payload(config, "6.5.1", id, token)),
              "{\"type\": \"auth\", \"player_name\": \"João\", \"protocol_version\": 2, \"client_version\": \"6.5.1\", "
              "\"client_instance_id\": \"" +
                  id +
                  "\", \"party\": {\"action\": \"lobby\"}, "
                  "\"email\": \"ana@example.com\", \"password\": \"s3nha \", \"resume_token\": \"" +
                  token + "\"}\n");
    config.auth_mode = "legacy";
    config.room_secret = "segredo";
    // The token is passed in again but must be dropped, since legacy mode authenticates with the
    // room secret.
    EXPECT_FALSE(auth_payload(config, "6.5.1", id, token).contains("resume_token"));
}

TEST(AuthPayload, InvalidStoredPartyIsAValidationError) {
    LinkSettings config = accounts_config();
    // Building the request accepts a malformed code; the error is expected only when the payload
    // is made, as for a value read back from stored settings.
    config.party = PartyRequest::join("bad");
    EXPECT_THROW(auth_payload(config, "6.5.1", "x"), ValidationError);
}

TEST(InstanceId, IsARandomVersionFourUuidInHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string id = uuid4_hex();
        // Stops the test on a malformed id before characters 12 and 16 are indexed.
        ASSERT_TRUE(is_hex32(id)) << id;
        // Without dashes, the UUID's third group starts at index 12 with the version digit, and
        // the fourth at index 16 with the variant. The variant's top bits are 10, which leaves 8,
        // 9, a or b.
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    // The set drops duplicates, so 20 entries mean that no id was repeated.
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace wvl
