#pragma once

// The transport of the party server's port: plain TCP in legacy mode, TLS
// with the server's own certificate and key in accounts mode.

#include <asio/ssl/context.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace wvl {

// Absent for mode "legacy" (plain TCP, nothing else read). For "accounts",
// a TLS server context (TLS 1.2 at least, no client certificate) loaded from
// the files named by WVL_TLS_CERT and WVL_TLS_KEY. Raises ValidationError for
// another mode or a missing variable; errors of the TLS library while loading
// the files pass through as asio::system_error, as does a key that is not
// the certificate's (of its type or of another).
std::optional<asio::ssl::context> server_tls(std::string_view mode);

// The same TLS server context from the two files named directly.
asio::ssl::context server_tls_files(const std::string& cert_file, const std::string& key_file);

}  // namespace wvl
