/*
 * Reads the password line and, on a console, clears the echo flag for the length of the read.
 */
#include "link/tools/secret_input.h"

#include <windows.h>

#include <iostream>

namespace wvl {

std::optional<std::string> read_secret_line() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    // The call fails for a pipe or a file, which is how redirected input skips the prompt and mode
    // changes.
    bool console = GetConsoleMode(input, &saved) != 0;
    if (console) {
        std::cerr << "Senha: " << std::flush;
        SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (console) {
        SetConsoleMode(input, saved);
        std::cerr << '\n';
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace wvl
