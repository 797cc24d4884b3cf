/*
 * Queries and changes the terminal mode of standard input; EchoOff keeps the old local flags and
 * puts them back when it goes.
 */
#include "core/platform/terminal.h"

#include <termios.h>
#include <unistd.h>

namespace wvl::platform {

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

EchoOff::EchoOff() {
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    _saved = mode.c_lflag;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    mode.c_lflag |= ECHONL;  // the Enter key still ends the line on screen
    _changed = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}

EchoOff::~EchoOff() {
    if (!_changed) return;
    termios mode{};
    // The mode is read afresh so that only the local flags are put back.
    if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
    mode.c_lflag = static_cast<tcflag_t>(_saved);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
}

}  // namespace wvl::platform
