/*
 * Supplies the addresses and trust data that the rest of the update code works with. The methods
 * build each channel's address from the fields of one settings object, so changed fields move the
 * addresses along with them.
 */
#include "updates/update_settings.h"

#include "core/paths.h"
#include "core/settings.h"
#include "updates/release_signature.h"
#include "updates/trusted_publisher.h"

namespace wvl {

const std::string UPDATE_MANIFEST_URL = "https://" + std::string(WEB_HOST) + "/updates/update.json";
const std::string LEGACY_MANIFEST_URL =
    "https://" + std::string(DEFAULT_SERVER) + ":" + std::string(LEGACY_CHANNEL_PORT) + "/update.json";

std::string UpdateSettings::manifest_url() const { return "https://" + web_host + "/updates/update.json"; }

std::string UpdateSettings::legacy_manifest_url() const { return "https://" + legacy_authority() + "/update.json"; }

// validate_update_url compares an address's authority with this whole string, so the port must
// stay in the text whatever legacy_connect_port says.
std::string UpdateSettings::legacy_authority() const { return server_address + ":" + std::string(LEGACY_CHANNEL_PORT); }

UpdateSettings release_update_settings() {
    UpdateSettings settings;
    settings.web_host = std::string(WEB_HOST);
    settings.server_address = std::string(DEFAULT_SERVER);
    settings.legacy_ca_file = resource_path("certs/server.crt");
    settings.trusted_publishers.assign(CERTIFICATE_SHA256.begin(), CERTIFICATE_SHA256.end());
    settings.release_public_key = RELEASE_PUBLIC_KEY;
    return settings;
}

}  // namespace wvl
