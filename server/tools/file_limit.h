#pragma once

#include <string>

namespace wvl::party {

// Raises the process's open-file limit to its hard limit (many hosts start
// servers at 1,024) and describes the outcome for the log.
std::string raise_file_limit();

}  // namespace wvl::party
