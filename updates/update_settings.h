#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wvl {

// The release's update channels.
extern const std::string UPDATE_MANIFEST_URL;  // "https://" + WEB_HOST + "/updates/update.json"
extern const std::string LEGACY_MANIFEST_URL;  // "https://" + DEFAULT_SERVER + ":8766/update.json"

inline constexpr std::size_t MANIFEST_MAX_BYTES = 65'536;
inline constexpr std::uint64_t INSTALLER_MAX_BYTES = 268'435'456;
inline constexpr std::string_view LEGACY_CHANNEL_PORT = "8766";
inline constexpr std::chrono::seconds MANIFEST_TIMEOUT{10};
inline constexpr std::chrono::seconds INSTALLER_TIMEOUT{60};

// Everything the update code takes from the release, in one place. The client
// always uses release_update_settings(); tests point the same code at a local
// server by changing these values, never by skipping a rule.
//
// The address rules stay literal: an update address names the web host
// without a port or the server address with ":8766". Where a connection for
// such an address actually goes is the connect port: 443 and 8766 in a
// release, a local test port in the fixture. TLS trust and the host-name check
// still apply to the host named in the address.
struct UpdateSettings {
    std::string web_host;
    std::string server_address;
    int primary_connect_port = 443;
    int legacy_connect_port = 8766;
    // Empty: the system's default trust store.
    std::filesystem::path primary_ca_file;
    // The legacy channel trusts this one CA certificate and nothing else.
    std::filesystem::path legacy_ca_file;
    std::chrono::milliseconds manifest_timeout = MANIFEST_TIMEOUT;
    std::chrono::milliseconds installer_timeout = INSTALLER_TIMEOUT;
    // Where the "Warvel-update-…" directories are made; empty: the system's
    // temporary directory.
    std::filesystem::path temp_root;
    // SHA-256 fingerprints of trusted signer certificates; empty switches the
    // signature step off.
    std::vector<std::string> trusted_publishers;
    // Release key(s) that must sign each channel's update.json (Base64, see
    // release_signature.h); empty accepts unsigned manifests as before.
    std::string release_public_key;
    // The clock a signed manifest's "expires" is compared with.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The program run as the update helper (update_helper.h); empty: this
    // same program.
    std::filesystem::path helper_program;
    // How long a helper may stay silent beyond a request's own time-out
    // before it is ended (its start-up, the change to the next channel).
    std::chrono::milliseconds helper_grace{5'000};
    // In the helper: called when a request starts (0) and with the size of
    // every piece read, which it reports as progress.
    std::function<void(std::size_t)> on_transfer;

    std::string manifest_url() const;         // primary channel
    std::string legacy_manifest_url() const;  // legacy channel
    std::string legacy_authority() const;     // server address + ":8766"
};

UpdateSettings release_update_settings();

}  // namespace wvl
