#pragma once

#include <cstddef>
#include <string>

namespace wvl::party {

// Raises the process's open-file limit to its hard limit (many hosts start
// servers at 1,024) and describes the outcome for the log.
std::string raise_file_limit();

// The process's current open-file limit; 0 when there is none to speak of.
std::size_t open_file_limit();

}  // namespace wvl::party
