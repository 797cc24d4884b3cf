/*
 * Derives from the link settings what a connection needs before and at its start. The accounts
 * mode decides each part: with it the connection uses TLS and signs in with login and password,
 * without it there is plain TCP and the room secret.
 */
#include "link/transport.h"

#include <stdexcept>

#include "core/paths.h"
#include "core/platform/system.h"
#include "protocol/party_request.h"

namespace wvl {

std::optional<ClientTlsSettings> client_tls(const LinkSettings& settings) {
    if (!settings.accounts()) return std::nullopt;
    ClientTlsSettings tls;
    auto from_env = platform::env_path("WVL_TLS_CA");
    if (from_env && !from_env->empty()) {
        // Used as given: a wrong path must fail, not fall back to the shipped file.
        tls.ca_file = *from_env;
    } else {
        const std::filesystem::path root = settings.trust_root.value_or(places().resource_root);
        std::filesystem::path shipped = root / "certs" / "server.crt";
        std::error_code ignored;
        // The error_code overload returns false instead of throwing, so a path that cannot be
        // examined is reported with the same message as a missing file.
        if (!std::filesystem::exists(shipped, ignored)) throw ValidationError(std::string(MISSING_CA_MESSAGE));
        tls.ca_file = shipped;
    }
    tls.server_host = settings.server_host;
    return tls;
}

bool has_credentials(const LinkSettings& settings) {
    // Comes first, so paused settings count as having no credentials even when login and password
    // are filled in.
    if (settings.paused) return false;
    if (settings.accounts()) return !settings.login.empty() && !settings.password.empty();
    return !settings.room_secret.empty();
}

Json auth_payload(const LinkSettings& settings, std::string_view version, std::string_view instance_id,
                  std::string_view resume_token) {
    Json message = Json::object();
    message["type"] = "auth";
    message["player_name"] = settings.player_name;
    message["protocol_version"] = PROTOCOL_VERSION;
    message["client_version"] = std::string(version);
    message["client_instance_id"] = std::string(instance_id);
    // The stored party goes through the party rules again here, so an invalid one throws before
    // any credential is put into the message.
    message["party"] = party_request(settings.party.to_json()).to_json();
    if (settings.accounts()) {
        message["email"] = settings.login;
        message["password"] = settings.password;
        if (!resume_token.empty()) message["resume_token"] = std::string(resume_token);
    } else {
        message["secret"] = settings.room_secret;
    }
    return message;
}

}  // namespace wvl
