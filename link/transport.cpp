#include "link/transport.h"

#include <stdexcept>

#include "core/paths.h"
#include "core/platform/system.h"
#include "link/parties.h"

namespace wvl {

namespace {

bool accounts_mode(const ClientConfig& config) { return config.auth_mode == "accounts"; }

}  // namespace

std::optional<ClientTlsSettings> client_tls(const ClientConfig& config) {
    if (!accounts_mode(config)) return std::nullopt;
    return client_tls(config, places().resource_root);
}

std::optional<ClientTlsSettings> client_tls(const ClientConfig& config, const std::filesystem::path& resource_root) {
    if (!accounts_mode(config)) return std::nullopt;
    ClientTlsSettings settings;
    auto from_env = platform::env_path("WVL_TLS_CA");
    if (from_env && !from_env->empty()) {
        // Used as given: a wrong path must fail, not fall back to the shipped file.
        settings.ca_file = *from_env;
    } else {
        std::filesystem::path shipped = resource_root / "certs" / "server.crt";
        std::error_code ignored;
        if (!std::filesystem::exists(shipped, ignored)) throw ValidationError(std::string(MISSING_CA_MESSAGE));
        settings.ca_file = shipped;
    }
    settings.server_host = config.server_host;
    return settings;
}

bool has_credentials(const ClientConfig& config) {
    if (config.paused.value_or(false)) return false;
    if (accounts_mode(config)) return !config.account_email.empty() && !config.account_password.empty();
    return !config.room_secret.empty();
}

Json auth_payload(const ClientConfig& config, std::string_view version, std::string_view instance_id,
                  std::string_view resume_token) {
    Json message = Json::object();
    message["type"] = "auth";
    message["player_name"] = config.player_name;
    message["protocol_version"] = PROTOCOL_VERSION;
    message["client_version"] = std::string(version);
    message["client_instance_id"] = std::string(instance_id);
    message["party"] = party_request(config.party.to_json()).to_json();
    if (accounts_mode(config)) {
        message["email"] = config.account_email;
        message["password"] = config.account_password;
        if (!resume_token.empty()) message["resume_token"] = std::string(resume_token);
    } else {
        message["secret"] = config.room_secret;
    }
    return message;
}

}  // namespace wvl
