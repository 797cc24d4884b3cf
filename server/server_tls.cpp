#include "server/server_tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/platform/system.h"
#include "core/validation_error.h"

namespace wvl {

std::optional<asio::ssl::context> server_tls(std::string_view mode) {
    if (mode == "legacy") return std::nullopt;
    if (mode != "accounts") throw ValidationError("WVL_AUTH_MODE deve ser legacy ou accounts.");
    const auto cert = platform::env_string("WVL_TLS_CERT");
    const auto key = platform::env_string("WVL_TLS_KEY");
    // A variable that is set but empty counts as missing.
    if (!cert || cert->empty() || !key || key->empty())
        throw ValidationError("Contas exigem WVL_TLS_CERT e WVL_TLS_KEY. Não envie senhas sem TLS.");
    return server_tls_files(*cert, *key);
}

asio::ssl::context server_tls_files(const std::string& cert_file, const std::string& key_file) {
    asio::ssl::context context(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                        asio::ssl::context::single_dh_use);
    if (SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION) != 1)
        throw asio::system_error(asio::error::invalid_argument, "SSL_CTX_set_min_proto_version");
    context.set_verify_mode(asio::ssl::verify_none);
    context.use_certificate_chain_file(cert_file);
    // OpenSSL refuses a key of the certificate's type that is not its own,
    // but files a key of another type (an EC key beside an RSA certificate)
    // for certificates of that type: the pair must be checked as a pair.
    context.use_private_key_file(key_file, asio::ssl::context::pem);
    if (SSL_CTX_check_private_key(context.native_handle()) != 1) {
        const auto error = static_cast<int>(ERR_get_error());
        ERR_clear_error();
        throw asio::system_error(asio::error_code(error, asio::error::get_ssl_category()),
                                 "the key does not belong to the certificate");
    }
    return context;
}

}  // namespace wvl
