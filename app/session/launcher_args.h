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

}  // namespace wvl
