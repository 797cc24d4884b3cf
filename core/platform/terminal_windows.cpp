/*
 * Queries and changes the console mode of standard input; EchoOff puts the saved mode back when it
 * goes.
 */
#include "core/platform/terminal.h"

#include <windows.h>

namespace wvl::platform {

bool stdin_is_terminal() {
    DWORD mode = 0;
    // The call fails for a file or pipe, so redirected input gives false.
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

EchoOff::EchoOff() {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (!GetConsoleMode(input, &mode)) return;
    _saved = mode;
    _changed = SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

EchoOff::~EchoOff() {
    if (_changed) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(_saved));
}

}  // namespace wvl::platform
