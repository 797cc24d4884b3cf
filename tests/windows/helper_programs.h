#pragma once

// The test program doubles as the child programs the platform layer starts:
// copied under another name it behaves as that program (see main()).

#include <filesystem>
#include <string>
#include <vector>

namespace wvl::wintest {

// The running program's own path.
std::filesystem::path own_path();

// This program's command line as CommandLineToArgvW splits it, in UTF-8.
std::vector<std::string> own_arguments();

// UTF-8 text of a path, for comparisons and messages.
std::string utf8(const std::filesystem::path& path);

}  // namespace wvl::wintest
