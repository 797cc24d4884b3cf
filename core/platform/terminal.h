#pragma once

// The terminal facilities of the command-line tools, one file per OS.

namespace wvl::platform {

// True when standard input is an interactive terminal.
bool stdin_is_terminal();

// Switches echo of typed characters on standard input off for its lifetime.
class EchoOff {
public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

private:
    unsigned long _saved = 0;
    bool _changed = false;
};

}  // namespace wvl::platform
