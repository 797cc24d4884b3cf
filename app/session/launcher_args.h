#pragma once

// What the program's arguments ask for before any window exists.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wvl {

// The report directory when the arguments are exactly: program,
// "--self-test", directory. Any other list starts the normal client.
std::optional<std::string> self_test_dir(const std::vector<std::string>& args);

// Makes the report directory absolute with links resolved, creates it, and
// points WVL_DATA_DIR at its "data" folder. Must run before anything reads
// the data directory.
std::filesystem::path prepare_report_dir(const std::string& dir);

// The display the client starts on. It places its own windows (the handle,
// the panel sliding out below it, the notification at the top of the screen),
// which a Wayland client cannot do; X clients can, XWayland's included.
struct DisplayEnvironment {
    std::optional<std::string> qt_platform;      // QT_QPA_PLATFORM
    std::optional<std::string> session_type;     // XDG_SESSION_TYPE
    std::optional<std::string> wayland_display;  // WAYLAND_DISPLAY
    bool x_server_reachable = false;             // DISPLAY names a server that is there
};
struct PlatformChoice {
    std::optional<std::string> plugin;    // asked of Qt; none leaves Qt its own choice
    bool desktop_places_windows = false;  // a Wayland session without XWayland
};
// A user's own QT_QPA_PLATFORM always wins; a Wayland session with an X
// server at hand starts on xcb.
PlatformChoice choose_qt_platform(const DisplayEnvironment& env);
// This process's environment, the X server's socket looked for.
DisplayEnvironment display_environment();

// The log line of a Wayland session without XWayland.
inline constexpr const char* DESKTOP_PLACES_WINDOWS_NOTE =
    "Sessão Wayland sem XWayland: a área de trabalho posiciona as janelas do Warvel.";

}  // namespace wvl
