/*
 * Reads the password line, with echo off while it is typed at a terminal. The prompt goes to
 * standard error, which leaves standard output free for the event records.
 */
#include "link/tools/secret_input.h"

#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace wvl {

std::optional<std::string> read_secret_line() {
    termios saved{};
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        std::cerr << "Senha: " << std::flush;
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    bool got = static_cast<bool>(std::getline(std::cin, line));
    if (terminal) {
        // Restored before the result is looked at, so end of input also gives the terminal its
        // echo back.
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::cerr << '\n';
    }
    if (!got) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace wvl
