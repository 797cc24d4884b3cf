#pragma once

// The update helper: a short-lived process of this same program that makes
// every HTTPS request of an update check or download, so the client's own
// process never loads the HTTPS transport. The update and installer threads
// start it and read its answer as JSON lines on a pipe: {"progress": bytes}
// while it works, then one of {"manifest": {...}}, {"done": true} or
// {"error": text, "validation": bool}.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "updates/update_settings.h"

namespace wvl {

inline constexpr std::string_view UPDATE_HELPER_FLAG = "--update-helper";

// The program was started as the helper: argument 1 is the flag.
bool is_update_helper(int argc, char** argv);

// The helper's whole run; returns its exit code. Called before anything else
// (no data folder, no GUI).
int run_update_helper(int argc, char** argv);

// get_manifest's requests, made by a helper: the manifest it accepted.
Json manifest_from_helper(const UpdateSettings& settings);

// The installer's body written to `part` (a new file) by a helper, with the
// size cap applied there.
void download_in_helper(std::string_view url, const std::filesystem::path& part, const UpdateSettings& settings);

// The settings a helper needs, as one line of JSON in plain ASCII (so a
// command line carries it unchanged on every system), and back.
std::string helper_settings_text(const UpdateSettings& settings);
UpdateSettings helper_settings_from_text(std::string_view text);

}  // namespace wvl
