#pragma once

// The client half of the transport: TLS settings, credentials and the first
// message of every connection.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "link/link_settings.h"

namespace wvl {

inline constexpr std::string_view MISSING_CA_MESSAGE = "Certificado de conexão ausente. Reinstale o Warvel atualizado.";

// How one TLS connection is set up. The peer must present a certificate that
// chains to the certificates in `ca_file` alone and names `server_host`.
struct ClientTlsSettings {
    std::filesystem::path ca_file;
    std::string server_host;
    bool verify_peer = true;
    bool check_hostname = true;
    std::string minimum_version = "TLSv1.2";  // "TLSv1.2" or "TLSv1.3"; no highest version is set
};

// TLS settings for a connection, or nothing for plain TCP (legacy mode).
// Throws ValidationError when no trust anchor can be found. Reads WVL_TLS_CA
// and the shipped certificate (below `trust_root`, else the installed
// resources) afresh at every call.
std::optional<ClientTlsSettings> client_tls(const LinkSettings& settings);

// Whether the settings hold what is needed to sign in.
bool has_credentials(const LinkSettings& settings);

// The `auth` message. Throws ValidationError for an invalid stored party. In
// accounts mode a non-empty `resume_token` (from an earlier `ready` of this
// run) follows the password; the password is sent all the same, for a server
// that no longer takes the token.
Json auth_payload(const LinkSettings& settings, std::string_view version, std::string_view instance_id,
                  std::string_view resume_token = {});

}  // namespace wvl
