// Update manifests from arbitrary bytes, under both channels' address rules.
// An accepted manifest names a valid version, a SHA-256 and an installer that
// lies in the primary channel's update folder or at the legacy channel's root,
// with nothing that could lead the download elsewhere.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "core/validation_error.h"
#include "fuzz/fuzz_check.h"
#include "updates/secure_updates.h"
#include "updates/update_urls.h"
#include "updates/versions.h"

namespace {

using wvl::Json;

wvl::UpdateSettings channels() {
    wvl::UpdateSettings settings;
    settings.web_host = "warvel.example";
    settings.server_address = "198.51.100.7";
    return settings;
}

bool installer_in_a_channel(std::string_view url) {
    url = wvl::strip_url_blanks(url);
    const std::string lower = wvl::ascii_lower(url.substr(0, 8));
    if (lower != "https://") return false;
    std::string_view rest = url.substr(8);
    for (std::string_view folder : {"warvel.example/updates/", "198.51.100.7:8766/"}) {
        if (!rest.starts_with(folder)) continue;
        const std::string_view name = rest.substr(folder.size());
        return name.starts_with("Warvel_Setup_") && name.ends_with(".exe") &&
               name.find_first_of("/\\?#@%") == std::string_view::npos;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const wvl::UpdateSettings settings = channels();
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    Json manifest;
    try {
        manifest = wvl::parse_manifest(body, settings);
    } catch (const wvl::ValidationError&) {
        return 0;
    }
    FUZZ_CHECK(manifest.is_object());
    const std::string version = manifest.value("version", std::string());
    const std::string url = manifest.value("installer_url", std::string());
    const std::string sha256 = manifest.value("sha256", std::string());
    FUZZ_CHECK(wvl::normalized_version(version).size() == 4);
    FUZZ_CHECK(wvl::is_sha256_hex(sha256));
    FUZZ_CHECK(installer_in_a_channel(url));
    return 0;
}
