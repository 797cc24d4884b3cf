/*
 * Checks how server_tls turns a mode name and the variables WVL_TLS_CERT and WVL_TLS_KEY into an
 * optional TLS context, and how server_tls_files loads a pair named directly. The fixture writes a
 * new certificate and key into a temporary folder, and ScopedEnv guards set the variables around
 * the calls. The outcomes told apart are an empty optional, a ValidationError with an exact text,
 * an asio::system_error, and a context that completes a real handshake. The environment belongs to
 * the whole process, so each guard must be a named local that lives as long as the calls that
 * depend on it.
 */
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <openssl/ssl.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "core/platform/system.h"
#include "core/validation_error.h"
#include "server/server_tls.h"
#include "tests/server/store_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace wvl {
namespace {

using test::TempDir;

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : _name(name) {
        // The old value is copied before set() runs, because the pointer from getenv may not
        // survive a change to the environment. A variable that was not set leaves _old empty, and
        // the destructor then unsets it again.
        if (const char* old = std::getenv(name)) _old = old;
        set(value);
    }
    // Guards on one variable may nest: locals die in reverse order, so the inner one puts back the
    // outer one's value.
    ~ScopedEnv() { set(_old); }

private:
    void set(const std::optional<std::string>& value) {
        if (value) wvl::platform::set_env(_name, value->c_str());
        else wvl::platform::unset_env(_name);
    }
    // Kept as a pointer, not copied: the name must outlive the guard, as a string literal does.
    const char* _name;
    std::optional<std::string> _old;
};

const std::string NEED_TLS = "Contas exigem WVL_TLS_CERT e WVL_TLS_KEY. Não envie senhas sem TLS.";

// Returns the ValidationError text, or an empty string when the mode is accepted. Other exceptions
// pass through and fail the calling test.
std::string refusal(const std::string& mode) {
    try {
        server_tls(mode);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

class ServerTlsTest : public ::testing::Test {
protected:
    void SetUp() override { test::write_self_signed(cert, key); }
    // Declared before the two paths, whose initialisers call dir.path().
    TempDir dir;
    std::filesystem::path cert = dir.path() / "server.crt";
    std::filesystem::path key = dir.path() / "server.key";
};

TEST_F(ServerTlsTest, LegacyIsPlainTcpWithoutReadingTheEnvironment) {
    // A missing certificate file and an unset key: if legacy mode tried to use them, it could not
    // return quietly.
    ScopedEnv c("WVL_TLS_CERT", "/nao/existe.crt");
    ScopedEnv k("WVL_TLS_KEY", std::nullopt);
    EXPECT_FALSE(server_tls("legacy").has_value());
}

TEST_F(ServerTlsTest, RefusesOtherModesAndMissingVariables) {
    ScopedEnv c("WVL_TLS_CERT", cert.string());
    ScopedEnv k("WVL_TLS_KEY", key.string());
    // Both variables are valid here, so only the mode can cause the refusal. The match is exact:
    // letter case and a trailing space count.
    for (const std::string mode : {"Accounts", "LEGACY", "", "accounts "})
        EXPECT_EQ(refusal(mode), "WVL_AUTH_MODE deve ser legacy ou accounts.") << mode;
    {
        // Hides the outer key until the brace closes, so the next block starts with both variables
        // set again.
        ScopedEnv only_cert("WVL_TLS_KEY", std::nullopt);
        EXPECT_EQ(refusal("accounts"), NEED_TLS);
    }
    {
        ScopedEnv only_key("WVL_TLS_CERT", std::nullopt);
        EXPECT_EQ(refusal("accounts"), NEED_TLS);
    }
    {
        // Set but empty is refused with the same text as not set at all.
        ScopedEnv empty("WVL_TLS_KEY", "");
        EXPECT_EQ(refusal("accounts"), NEED_TLS);
    }
}

TEST_F(ServerTlsTest, LibraryErrorsPassThroughUnchanged) {
    const auto other_key = dir.path() / "other.key";
    test::write_key(other_key);
    ScopedEnv c("WVL_TLS_CERT", cert.string());
    {
        ScopedEnv k("WVL_TLS_KEY", other_key.string());
        EXPECT_THROW(server_tls("accounts"), asio::system_error);
    }
    {
        ScopedEnv k("WVL_TLS_KEY", (dir.path() / "missing.key").string());
        EXPECT_THROW(server_tls("accounts"), asio::system_error);
    }
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // server_tls reads it.
    std::ofstream(dir.path() / "garbage.crt") << "not a certificate\n";
    ScopedEnv bad_cert("WVL_TLS_CERT", (dir.path() / "garbage.crt").string());
    ScopedEnv k("WVL_TLS_KEY", key.string());
    EXPECT_THROW(server_tls("accounts"), asio::system_error);
}

// A key of another type than the certificate's is kept by OpenSSL for
// certificates of that type without a word, and every handshake would then
// fail: the pair is refused as a pair, whichever way round the types are.
TEST_F(ServerTlsTest, RefusesAKeyOfAnotherTypeThanTheCertificate) {
    const auto rsa_cert = dir.path() / "rsa.crt", rsa_key = dir.path() / "rsa.key";
    test::write_rsa_self_signed(rsa_cert, rsa_key);
    // The matching RSA pair must load first; otherwise the two refusals below could come from
    // unusable RSA files instead of the mix.
    EXPECT_NO_THROW(server_tls_files(rsa_cert.string(), rsa_key.string()));
    EXPECT_THROW(server_tls_files(rsa_cert.string(), key.string()), asio::system_error) << "RSA certificate, EC key";
    EXPECT_THROW(server_tls_files(cert.string(), rsa_key.string()), asio::system_error) << "EC certificate, RSA key";
    ScopedEnv c("WVL_TLS_CERT", rsa_cert.string());
    ScopedEnv k("WVL_TLS_KEY", key.string());
    // The same mix through the environment. The message is checked too, since the type alone would
    // also fit a file that cannot be read.
    try {
        server_tls("accounts");
        ADD_FAILURE() << "an RSA certificate with an EC key loaded";
    } catch (const asio::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("the key does not belong to the certificate"), std::string::npos)
            << e.what();
    }
}

// A real client on 127.0.0.1 that trusts only this certificate and checks the
// address completes a handshake with the returned context.
TEST_F(ServerTlsTest, AccountsModeServesTlsTwelveOrLater) {
    ScopedEnv c("WVL_TLS_CERT", cert.string());
    ScopedEnv k("WVL_TLS_KEY", key.string());
    std::optional<asio::ssl::context> server_context = server_tls("accounts");
    ASSERT_TRUE(server_context.has_value());
    EXPECT_EQ(SSL_CTX_get_min_proto_version(server_context->native_handle()), TLS1_2_VERSION);
    // The server asks its clients for no certificate.
    EXPECT_EQ(SSL_CTX_get_verify_mode(server_context->native_handle()), SSL_VERIFY_NONE);

    asio::io_context io;
    // Port 0 lets the system pick a free port; the client reads it back from local_endpoint().
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ssl::stream<asio::ip::tcp::socket> server(io, *server_context);
    asio::ssl::context client_context(asio::ssl::context::tls_client);
    // The certificate is self-signed, so it serves as its own trust anchor.
    client_context.load_verify_file(cert.string());
    client_context.set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::stream<asio::ip::tcp::socket> client(io, client_context);
    // verify_peer alone checks the chain, not whom the certificate names. The expected address has
    // to be set before the handshake starts.
    ASSERT_EQ(SSL_set1_host(client.native_handle(), "127.0.0.1"), 1);

    // Empty means not finished, which a plain error_code could not show: its default value already
    // reads as success.
    std::optional<asio::error_code> server_result;
    std::optional<asio::error_code> client_result;
    // Both sides run as asynchronous steps on one io_context, because each handshake waits for
    // bytes from the other and a blocking call in this single thread would never return.
    acceptor.async_accept(server.lowest_layer(), [&](asio::error_code ec) {
        if (ec) server_result = ec;
        else server.async_handshake(asio::ssl::stream_base::server, [&](asio::error_code e) { server_result = e; });
    });
    client.lowest_layer().async_connect(acceptor.local_endpoint(), [&](asio::error_code ec) {
        if (ec) client_result = ec;
        else client.async_handshake(asio::ssl::stream_base::client, [&](asio::error_code e) { client_result = e; });
    });
    // Returns as soon as both chains of handlers have ended. If one side fails early the other may
    // stay pending, and the limit ends the wait.
    io.run_for(std::chrono::seconds(20));
    // Must be an ASSERT: the lines below dereference both optionals.
    ASSERT_TRUE(server_result && client_result) << "handshake did not finish";
    EXPECT_FALSE(*server_result) << server_result->message();
    EXPECT_FALSE(*client_result) << client_result->message();
    EXPECT_GE(SSL_version(client.native_handle()), TLS1_2_VERSION);
}

}  // namespace
}  // namespace wvl
