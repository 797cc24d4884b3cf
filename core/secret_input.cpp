/*
 * Reads one line; an empty line gives an empty string, which callers can tell from the nullopt of
 * a failed read.
 */
#include "core/secret_input.h"

#include <istream>
#include <ostream>

#include "core/platform/terminal.h"

namespace wvl {

std::optional<std::string> read_secret_line(std::istream& in, std::ostream& err, bool interactive) {
    std::string line;
    bool got = false;
    if (interactive) {
        platform::EchoOff quiet;
        err << "Senha: " << std::flush;
        got = static_cast<bool>(std::getline(in, line));
    } else {
        got = static_cast<bool>(std::getline(in, line));
    }
    if (!got) return std::nullopt;
    // getline removes only the line feed, so CRLF input still ends in "\r".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace wvl
