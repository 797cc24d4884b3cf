/*
 * The updater's system work on POSIX: private temporary folders and files, starting the installer,
 * loading the HTTPS module and running the helper process. start_helper joins a child to a pipe
 * and hands its pid and the read end to a PosixHelper, which reads output with a time limit and
 * ends, reaps and closes on destruction. From inside the child, end_with_parent covers the case
 * where the parent dies without running that destructor.
 */
#include "updates/update_platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/platform/posix_process.h"
#include "core/platform/system.h"
#include "core/validation_error.h"

namespace wvl::platform {

namespace fs = std::filesystem;

namespace {

// The program and its arguments as one argv.
std::vector<std::string> command_of(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

}  // namespace

fs::path create_private_directory(const fs::path& root, std::string_view prefix) {
    // mkdtemp needs the six X at the very end and overwrites them in place, so the returned
    // pattern is the real name: prefix "upd-" may give "upd-a1B2c3".
    std::string pattern = (root / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)  // mode 0700, fails rather than reuse
        throw std::system_error(errno, std::generic_category(), "Falha ao criar a pasta temporária");
    return pattern;
}

std::FILE* create_exclusive_file(const fs::path& path) {
    // O_EXCL makes the check and the creation one step, so no other process can slip a file in
    // between. O_CLOEXEC keeps the descriptor out of programs started later, and 0600 limits
    // access to the owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Falha ao criar " + path.string());
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
        // Saved first because close may overwrite errno, and the message should tell why fdopen
        // failed.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "Falha ao criar " + path.string());
    }
    return file;
}

std::unique_ptr<HeldFile> hold_unchanged(const fs::path&) { return std::make_unique<HeldFile>(); }

void launch_detached(const fs::path& program, const std::vector<std::string>& arguments) {
    // A downloaded file carries no execute bit; the owner gets it, as on
    // Windows where the extension decides.
    std::error_code ignored;
    // An error here is dropped on purpose of the flow: if the program cannot run, the start below
    // reports it in child.error.
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add, ignored);

    // Its own session, so it runs on when the client exits; its streams on
    // the null device.
    const Spawned child =
        spawn_child(command_of(program, arguments), -1, -1, SpawnOptions{.new_session = true, .unblock_signals = true});
    if (child.error) throw std::runtime_error("Não foi possível iniciar o instalador: " + *child.error);
}

std::string run_powershell(const std::string&, std::chrono::seconds) {
    throw ValidationError("A assinatura digital do instalador não pode ser verificada neste sistema.");
}

}  // namespace wvl::platform

namespace wvl::platform {

void* load_http_transport(const char* entry) {
    const fs::path folder = executable_path().parent_path();
    std::string failures;
    // For a program in /opt/app/bin this tries /opt/app/bin/warvel_https.so, then
    // /opt/app/lib/warvel/warvel_https.so. A missing file is passed over silently; one that fails
    // to load adds its reason to the final error.
    for (const fs::path& candidate :
         {folder / "warvel_https.so", folder.parent_path() / "lib" / "warvel" / "warvel_https.so"}) {
        if (!fs::exists(candidate)) continue;
        // Local symbols: the module's libraries stay out of the global scope.
        void* module = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            failures += std::string(" ") + ::dlerror();
            continue;
        }
        // The module stays loaded for the life of the process, as the returned address points into
        // it.
        if (void* symbol = ::dlsym(module, entry)) return symbol;
        failures += " " + candidate.string() + ": " + entry + " ausente";
    }
    throw std::runtime_error("Módulo HTTPS de atualização indisponível." + failures);
}

namespace {

class PosixHelper : public HelperProcess {
public:
    PosixHelper(pid_t pid, int output) : _pid(pid), _output(output) {}
    // The kill comes before the wait, which could otherwise block for as long as the helper runs.
    // If wait() was already called, both steps leave the process alone.
    ~PosixHelper() override {
        kill();
        wait();
        if (_output >= 0) ::close(_output);
    }

    Read read_some(std::string& out, std::chrono::milliseconds limit) override {
        pollfd wanted{_output, POLLIN, 0};
        // A negative time-out would make poll wait without end, so it is raised to 0, which only
        // checks.
        const int ready = ::poll(&wanted, 1, static_cast<int>(std::max<std::int64_t>(limit.count(), 0)));
        if (ready == 0) return Read::timed_out;
        if (ready < 0) {
            if (errno == EINTR) return Read::data;  // nothing new; the caller asks again
            return Read::end;
        }
        char chunk[16 * 1024];
        // poll also wakes when the other side hangs up; read then returns 0 once the remaining
        // bytes are taken, and that is the end of output.
        const ssize_t got = ::read(_output, chunk, sizeof chunk);
        // Data with nothing appended is a valid result: the caller finds no new line and asks
        // again, with a fresh limit.
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return Read::data;
        if (got <= 0) return Read::end;
        out.append(chunk, static_cast<std::size_t>(got));
        return Read::data;
    }

    void kill() override {
        // Once the child is reaped the system may give its pid to another process, which a late
        // signal would hit.
        if (!_reaped) ::kill(_pid, SIGKILL);
    }

    std::string wait() override {
        // The child can be reaped only once, so the status is kept and later calls return the same
        // text.
        if (!_reaped) {
            _status = wait_child(_pid).value_or(_status);
            _reaped = true;
        }
        // Exit code 0 gives "", exit code 3 gives "código de saída 3", and a child ended by
        // SIGKILL gives "sinal 9".
        if (WIFEXITED(_status))
            return WEXITSTATUS(_status) == 0 ? "" : "código de saída " + std::to_string(WEXITSTATUS(_status));
        if (WIFSIGNALED(_status)) return "sinal " + std::to_string(WTERMSIG(_status));
        return "estado " + std::to_string(_status);
    }

private:
    pid_t _pid;
    int _output;
    bool _reaped = false;
    int _status = 0;
};

}  // namespace

std::unique_ptr<HelperProcess> start_helper(const fs::path& program, const std::vector<std::string>& arguments) {
    // Index 0 is the read end kept here, index 1 the write end for the child. This process must
    // close its own copy of the write end after the start, or read would never report the end when
    // the helper dies.
    int pipe_ends[2];
    if (!make_pipe(pipe_ends))
        throw std::system_error(errno, std::generic_category(), "Falha ao criar o canal do processo de atualização");

    // The pipe as its output. SIGPIPE is ignored here, but the helper may
    // die of a closed pipe.
    const Spawned child = spawn_child(command_of(program, arguments), -1, pipe_ends[1],
                                      SpawnOptions{.unblock_signals = true, .default_sigpipe = true});
    ::close(pipe_ends[1]);
    // No PosixHelper owns the read end yet, so this path closes it itself.
    if (child.error) {
        ::close(pipe_ends[0]);
        throw std::runtime_error("Não foi possível iniciar o processo de atualização: " + *child.error);
    }
    return std::make_unique<PosixHelper>(child.pid, pipe_ends[0]);
}

void end_with_parent() {
    // Taken before the death signal is requested, to compare afterwards. If parent 500 dies in
    // between, the child is handed to another process, getppid no longer gives 500, and the helper
    // exits by itself.
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have gone before the request took effect.
    if (::getppid() != parent) std::_Exit(1);
}

}  // namespace wvl::platform
