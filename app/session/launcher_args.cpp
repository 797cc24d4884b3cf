/*
 * Settles the self-test's report directory and the Qt platform from the arguments and the
 * environment. display_environment gathers the variables and looks for the X server;
 * choose_qt_platform decides from that record alone, so its result depends on nothing else. An
 * empty variable counts as unset.
 */
#include "app/session/launcher_args.h"

#include "core/platform/system.h"

namespace wvl {

std::optional<std::string> self_test_dir(const std::vector<std::string>& args) {
    if (args.size() == 3 && args[1] == "--self-test") return args[2];
    return std::nullopt;
}

std::filesystem::path prepare_report_dir(const std::string& dir) {
    namespace fs = std::filesystem;
    fs::path report = fs::absolute(fs::path(std::u8string(dir.begin(), dir.end())));
    // canonical fails on a missing path, so the directory is created first.
    fs::create_directories(report);
    report = fs::canonical(report);
    platform::set_env("WVL_DATA_DIR", report / "data");
    return report;
}

namespace {

bool is_set(const std::optional<std::string>& value) { return value && !value->empty(); }

// ":N" and ":N.S" are local servers with a socket of their own; a host name
// before the colon is a server over the network, taken as there.
bool x_server_reachable(const std::optional<std::string>& display) {
    if (!is_set(display)) return false;
    const std::string& name = *display;
    const auto colon = name.rfind(':');
    if (colon == std::string::npos) return false;
    // "unix:0" is looked up like ":0", while "host:0" returns true without a probe.
    if (colon > 0 && name.compare(0, colon, "unix") != 0) return true;
    // For ":1.0" this takes "1"; without a dot the length runs past the end and substr stops
    // there.
    const std::string number = name.substr(colon + 1, name.find('.', colon) - colon - 1);
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return false;
    std::error_code ignored;
    // An error while looking counts as no server.
    return std::filesystem::exists("/tmp/.X11-unix/X" + number, ignored);
}

}  // namespace

PlatformChoice choose_qt_platform(const DisplayEnvironment& env) {
    if (is_set(env.qt_platform)) return {};
    const bool wayland = env.session_type == "wayland" || is_set(env.wayland_display);
    if (!wayland) return {};
    if (env.x_server_reachable) return {"xcb", false};
    return {std::nullopt, true};
}

DisplayEnvironment display_environment() {
    return {platform::env_string("QT_QPA_PLATFORM"), platform::env_string("XDG_SESSION_TYPE"),
            platform::env_string("WAYLAND_DISPLAY"), x_server_reachable(platform::env_string("DISPLAY"))};
}

}  // namespace wvl
