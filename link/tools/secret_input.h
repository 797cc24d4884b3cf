#pragma once

#include <optional>
#include <string>

namespace wvl {

// One line from standard input without its line ending; when standard input
// is a terminal the typed characters are not echoed. Absent at end of input.
std::optional<std::string> read_secret_line();

}  // namespace wvl
