/*
 * Decides where the client finds its resources and keeps its data. The choosing rules take their
 * inputs as arguments; compute_places feeds them the real environment once, and places keeps the
 * result for the process.
 */
#include "core/paths.h"

#include <mutex>

#include "core/platform/system.h"
#include "release_settings.h"

namespace wvl {

namespace fs = std::filesystem;

fs::path choose_data_dir(const std::optional<fs::path>& wvl_data_dir, const std::optional<fs::path>& appdata,
                         const fs::path& home) {
    if (wvl_data_dir) return *wvl_data_dir;
    return (appdata ? *appdata : home) / "Warvel";
}

fs::path choose_resource_root(const fs::path& install_dir, const fs::path& unpacked) {
    if (unpacked.empty()) return install_dir;
    // Normalising resolves dots in the text alone: /opt/app/bin with ../share gives
    // /opt/app/share. The error code overload makes an unreadable folder fall back instead of
    // throwing.
    const fs::path root = (install_dir / unpacked).lexically_normal();
    std::error_code ignored;
    return fs::is_directory(root, ignored) ? root : install_dir;
}

static Places compute_places() {
    Places p;
    p.install_dir = platform::executable_path().parent_path();
    p.resource_root = choose_resource_root(p.install_dir, fs::path(release::kResourceDir));
    p.data_dir =
        choose_data_dir(platform::env_path("WVL_DATA_DIR"), platform::env_path("APPDATA"), platform::home_dir());
    // An empty value is a relative path: it resolves against the working folder.
    fs::path to_create = p.data_dir.empty() ? fs::current_path() : p.data_dir;
    fs::create_directories(to_create);
    p.config_path = p.data_dir / "config.json";
    p.log_path = p.data_dir / "client.log";
    return p;
}

const Places& places() {
    // Initialisation is thread-safe; if it throws, the next call tries again.
    static Places fixed = compute_places();
    return fixed;
}

fs::path resource_path(std::string_view relative) {
    // Going through u8string has the bytes read as UTF-8 on every system.
    return places().resource_root / fs::path(std::u8string(relative.begin(), relative.end()));
}

}  // namespace wvl
