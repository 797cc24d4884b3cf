#pragma once

// The offline self-check: drives the real main window through its screens
// without signing in or checking for updates, saves nine screenshots and
// writes result.json into the report directory.

#include <filesystem>
#include <string>

#include "core/json_writer.h"

class QApplication;

namespace wvl {

// True in a build made for the packaged release (CMake option
// WVL_PACKAGED_RELEASE), false for development builds.
bool running_frozen();

// The exact bytes of result.json: two-space indent, ASCII only.
std::string report_text(const Json& report);

// Runs the whole check inside the application's event loop, with the
// main window around an offline session (no sign-in, no update checks).
// Returns the process exit code: 0 when the report passed, 1 otherwise.
int run_check(QApplication& app, const std::filesystem::path& report_dir);

}  // namespace wvl
