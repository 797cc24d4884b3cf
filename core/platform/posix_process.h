#pragma once

// Child processes on POSIX systems, shared by the POSIX platform files (and
// included only by them), as windows_process.h is on Windows: a child gets
// the standard streams it is handed and no other descriptor of this process,
// and every child started is reaped by whoever holds it.

#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wvl::platform {

// How a child starts besides its streams.
struct SpawnOptions {
    bool search_path = false;      // the first word looked up on PATH, as a shell would
    bool new_session = false;      // its own session: it runs on when this process ends
    bool unblock_signals = false;  // none of this thread's blocked signals stay blocked
    // SIGPIPE, which this process ignores, takes its default action again.
    bool default_sigpipe = false;
};

// Starts argv without a shell: standard input from `input` and standard
// output to `output` (the null device for -1), standard error to the null
// device, every other descriptor closed in the child whatever its flags.
// The child's pid, or the error's text.
struct Spawned {
    pid_t pid = 0;
    std::optional<std::string> error;
};
Spawned spawn_child(const std::vector<std::string>& argv, int input, int output, SpawnOptions options = {});

// A pipe whose two ends close on exec: only the end dup'ed onto a child's
// standard stream reaches it. False (errno set) when it cannot be made.
bool make_pipe(int ends[2]);

// Waits for the child to end and returns its raw status (waitpid's), or
// nullopt when it cannot be waited for (already reaped, not ours).
std::optional<int> wait_child(pid_t pid);
// The exit code of a status, or -1 when a signal ended the child.
int exit_code(int status);

// Writes everything unless the reader has gone: a reader that went costs
// EPIPE, never SIGPIPE, whatever the program did with the signal.
bool write_all(int fd, const char* data, std::size_t size);

}  // namespace wvl::platform
