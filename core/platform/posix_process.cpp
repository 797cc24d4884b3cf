/*
 * Starts child processes with posix_spawn, waits for them, and writes to pipes without letting a
 * vanished reader kill the process. A caller typically makes a pipe, passes one end to
 * spawn_child, then reaps the child with wait_child and reads its status with exit_code. Failures
 * come back as values, not exceptions.
 */
#include "core/platform/posix_process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace wvl::platform {

// Returns the pid, or 0 and an error text. A negative input or output means /dev/null; the
// caller's own descriptors stay open and remain its to close.
Spawned spawn_child(const std::vector<std::string>& argv, int input, int output, SpawnOptions options) {
    if (argv.empty()) return {0, std::string(std::strerror(EINVAL))};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the child in the order added, so the pipe ends are copied onto 0 and 1
    // before everything from 3 up is closed.
    if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    else posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors that some library opened without close-on-exec stay here too.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = 0;
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    // A child inherits the caller's signal mask, so one started from a thread with blocked signals
    // would keep them blocked.
    if (options.unblock_signals) {
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        flags |= POSIX_SPAWN_SETSIGMASK;
    }
    // An ignored signal stays ignored across exec; the default action lets SIGPIPE end a child
    // whose reader is gone.
    if (options.default_sigpipe) {
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        flags |= POSIX_SPAWN_SETSIGDEF;
    }
    posix_spawnattr_setflags(&attributes, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow from argv, which outlives the spawn call; the list must end in a null
    // pointer.
    for (const auto& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int rc = options.search_path ? ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ)
                                       : ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {0, std::string(std::strerror(rc))};
    return {pid, std::nullopt};
}

// Close-on-exec keeps both ends out of unrelated children; the copy spawn_child makes on 0 or 1
// does not carry the flag.
bool make_pipe(int ends[2]) { return ::pipe2(ends, O_CLOEXEC) == 0; }

std::optional<int> wait_child(pid_t pid) {
    int status = 0;
    // A signal may interrupt the wait, which is then repeated. Success reaps the child, so a pid
    // is waited for once.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return std::nullopt;
    return status;
}

// Takes the raw wait status: 0x0300 gives 3, while a child killed by a signal gives -1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// The signal is thread-directed, so it is blocked here for this writer alone
// and taken back if the write raised it.
bool write_all(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    bool written = true;
    // A pipe may accept only part, so the loop goes on from done. After a false return, some of
    // the data may already have been sent.
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            written = false;
            // If the caller had SIGPIPE blocked already, the pending signal is left to it.
            // Otherwise it is consumed here with a zero timeout, or restoring the mask would
            // deliver it.
            if (errno == EPIPE && !sigismember(&before, SIGPIPE)) {
                const timespec now{};
                ::sigtimedwait(&pipe_signal, nullptr, &now);
            }
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return written;
}

}  // namespace wvl::platform
