#pragma once

// Child processes on Windows, shared by the Windows platform files (and
// included only by them), as posix_process.h is on POSIX: a child gets the
// standard handles it is handed and no other handle of this process, its
// pipes are read with a time limit, and every handle has one owner.

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wvl::platform {

// The system folder (System32) and the system's PowerShell by full path, so
// no program planted in the current or the program's folder is started instead.
std::wstring system_directory();
std::wstring system_powershell_path();

// A handle closed when its owner goes.
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : _handle(handle) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(OwnedHandle&& other) noexcept : _handle(std::exchange(other._handle, nullptr)) {}
    OwnedHandle& operator=(OwnedHandle&& other) noexcept {
        if (this != &other) reset(std::exchange(other._handle, nullptr));
        return *this;
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;

    HANDLE get() const { return _handle; }
    void reset(HANDLE handle = nullptr);
    explicit operator bool() const { return _handle && _handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE _handle = nullptr;
};

// A pipe of which only the child's end may be inherited, and even that one
// reaches only the child it is handed to (see start_with_handles).
struct Pipe {
    OwnedHandle read;
    OwnedHandle write;
};
enum class ChildEnd { read, write };
// False with GetLastError set when the pipe cannot be made.
bool make_pipe(Pipe& pipe, ChildEnd child_end);

// The words as one command line that CommandLineToArgvW splits back unchanged.
std::wstring command_line(const std::vector<std::wstring>& words);

// The child's standard handles; null ones are not passed.
struct ChildStdHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

struct ChildProcess {
    OwnedHandle process;
    OwnedHandle thread;
};

// Starts `program` (a full path; empty: the command line's first word, looked
// up as CreateProcess does) with `command_line`, handing it the given
// standard handles, which must be inheritable, and no other handle of this
// process however it is marked: other threads may be creating inheritable
// handles (pipes for other children) at the same moment. It runs in
// `directory` (empty: ours). Nothing, with GetLastError set, when it cannot start.
std::optional<ChildProcess> start_with_handles(const std::wstring& program, std::wstring command_line,
                                               const ChildStdHandles& std_handles, DWORD creation_flags,
                                               const std::wstring& directory = {});

// Appends what the pipe holds, waiting up to `limit` for something to come.
// Anonymous pipes have no waitable reads, so it looks every few milliseconds.
enum class PipeRead { data, ended, timed_out };
PipeRead read_pipe(HANDLE pipe, std::string& into, std::chrono::milliseconds limit);

// Everything the pipe gives until every writer has closed it.
std::string read_to_end(HANDLE pipe);

// Writes the data to the pipe and closes it, on a thread of its own, so a
// child slow to read its input never holds up the caller.
void write_and_close(OwnedHandle pipe, std::string data);

// Waits up to `limit_ms` (INFINITE: for ever) for the process to end: its
// exit code, or nothing while it runs on.
std::optional<DWORD> wait_child(HANDLE process, DWORD limit_ms);

}  // namespace wvl::platform
