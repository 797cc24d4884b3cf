#pragma once

// The no-echo password prompt of the command-line tools.

#include <iosfwd>
#include <optional>
#include <string>

namespace wvl {

// One line from `in` without its line ending. When `interactive` (standard
// input is a terminal), echo goes off before "Senha: " shows on `err`, so
// nothing typed after the prompt is echoed. Absent at end of input.
std::optional<std::string> read_secret_line(std::istream& in, std::ostream& err, bool interactive);

}  // namespace wvl
