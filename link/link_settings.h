#pragma once

// What the network thread needs to know to sign in and keep a session: no
// more than that, so that the link does not depend on the client's record.
// The client builds one from its configuration for every connection; the
// command-line check builds one from its options.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.h"
#include "protocol/party_request.h"

namespace wvl {

struct LinkSettings {
    std::string server_host = std::string(DEFAULT_SERVER);
    int server_port = DEFAULT_PORT;
    std::string auth_mode = "accounts";  // "accounts", or "legacy" with a room secret
    std::string login;
    std::string password;  // memory only
    std::string room_secret;
    std::string player_name;
    PartyRequest party;
    std::int64_t generation = 0;
    double heartbeat_interval = 0.2;  // seconds
    bool paused = false;              // the self-check's offline session never signs in
    // The folder whose certs/server.crt is trusted when WVL_TLS_CA is not
    // set; absent: the installed resources.
    std::optional<std::filesystem::path> trust_root;

    bool accounts() const { return auth_mode == "accounts"; }
};

// Throws ValidationError when the settings cannot be used for a connection.
void validate_link(const LinkSettings& settings);

}  // namespace wvl
