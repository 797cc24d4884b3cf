#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "core/paths.h"
#include "core/text.h"
#include "link/transport.h"
#include "link/wire.h"

namespace wvl {
namespace {

ClientConfig accounts_config() {
    ClientConfig config;
    config.player_name = "João";
    config.auth_mode = "accounts";
    config.account_email = "ana@example.com";
    config.account_password = "s3nha ";
    config.server_host = "127.0.0.1";
    return config;
}

class ClientTls : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("WVL_TLS_CA"); }
};

TEST_F(ClientTls, UsesTheEnvironmentFileUnchangedEvenWhenMissing) {
    setenv("WVL_TLS_CA", "/nonexistent/ca.crt", 1);
    auto settings = client_tls(accounts_config());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->ca_file, "/nonexistent/ca.crt");
    EXPECT_TRUE(settings->check_hostname);
    EXPECT_TRUE(settings->verify_peer);
    EXPECT_EQ(settings->server_host, "127.0.0.1");
    EXPECT_EQ(settings->minimum_version, "TLSv1.2");
}

TEST_F(ClientTls, EmptyVariableCountsAsUnset) {
    setenv("WVL_TLS_CA", "", 1);
    std::filesystem::path shipped = resource_path("certs/server.crt");
    if (std::filesystem::exists(shipped)) {
        EXPECT_EQ(client_tls(accounts_config())->ca_file, shipped);
    } else {
        try {
            client_tls(accounts_config());
            FAIL() << "no trust anchor must be an error";
        } catch (const ValidationError& e) {
            EXPECT_STREQ(e.what(), "Certificado de conexão ausente. Reinstale o Warvel atualizado.");
        }
    }
}

TEST_F(ClientTls, LegacyModeIsPlainTcp) {
    setenv("WVL_TLS_CA", "/nonexistent/ca.crt", 1);
    ClientConfig config = accounts_config();
    for (const char* mode : {"legacy", ""}) {
        config.auth_mode = mode;
        EXPECT_FALSE(client_tls(config)) << mode;
    }
}

TEST(HasCredentials, FollowsModeAndPause) {
    struct Case {
        const char* mode;
        const char* login;
        const char* password;
        const char* secret;
        std::optional<bool> paused;
        bool expected;
    };
    const Case cases[] = {
        {"accounts", "ana", "pw", "", std::nullopt, true},
        {"accounts", "ana", "pw", "", false, true},
        {"accounts", "ana", "pw", "", true, false},
        {"accounts", "", "pw", "", std::nullopt, false},
        {"accounts", "ana", "", "room", std::nullopt, false},
        {"legacy", "ana", "pw", "", std::nullopt, false},
        {"legacy", "", "", "room", std::nullopt, true},
        {"", "", "", "room", std::nullopt, true},
        {"legacy", "", "", "room", true, false},
    };
    for (const auto& c : cases) {
        ClientConfig config;
        config.auth_mode = c.mode;
        config.account_email = c.login;
        config.account_password = c.password;
        config.room_secret = c.secret;
        config.paused = c.paused;
        EXPECT_EQ(has_credentials(config), c.expected) << c.mode << " " << c.login << " " << c.secret;
    }
}

TEST(AuthPayload, MembersInOrderForBothModes) {
    ClientConfig config = accounts_config();
    config.party = PartyRequest::join("ABCD2345");
    const std::string id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(encode_message(auth_payload(config, "6.5.1", id)),
              "{\"type\": \"auth\", \"player_name\": \"João\", \"protocol_version\": 2, \"client_version\": \"6.5.1\", "
              "\"client_instance_id\": \"" + id + "\", \"party\": {\"action\": \"join\", \"code\": \"ABCD2345\"}, "
              "\"email\": \"ana@example.com\", \"password\": \"s3nha \"}\n");

    config.auth_mode = "legacy";
    config.room_secret = "segredo";
    config.party = PartyRequest::lobby();
    EXPECT_EQ(encode_message(auth_payload(config, "6.5.1", id)),
              "{\"type\": \"auth\", \"player_name\": \"João\", \"protocol_version\": 2, \"client_version\": \"6.5.1\", "
              "\"client_instance_id\": \"" + id + "\", \"party\": {\"action\": \"lobby\"}, \"secret\": \"segredo\"}\n");
}

TEST(AuthPayload, InvalidStoredPartyIsAValidationError) {
    ClientConfig config = accounts_config();
    config.party = PartyRequest::join("bad");
    EXPECT_THROW(auth_payload(config, "6.5.1", "x"), ValidationError);
}

TEST(InstanceId, IsARandomVersionFourUuidInHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string id = uuid4_hex();
        ASSERT_TRUE(is_hex32(id)) << id;
        EXPECT_EQ(id[12], '4');
        EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace wvl
