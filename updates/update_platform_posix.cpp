#include "updates/update_platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "core/validation_error.h"

extern char** environ;

namespace wvl::platform {

namespace fs = std::filesystem;

fs::path create_private_directory(const fs::path& root, std::string_view prefix) {
    std::string pattern = (root / std::string(prefix)).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)  // mode 0700, fails rather than reuse
        throw std::system_error(errno, std::generic_category(), "Falha ao criar a pasta temporária");
    return pattern;
}

std::FILE* create_exclusive_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "Falha ao criar " + path.string());
    std::FILE* file = ::fdopen(fd, "wb");
    if (!file) {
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
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add, ignored);

    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& item : storage) argv.push_back(item.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard streams on /dev/null and every other descriptor closed: the
    // child inherits nothing of ours.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t no_signals;
    sigemptyset(&no_signals);
    posix_spawnattr_setsigmask(&attributes, &no_signals);
    // Its own session, so it runs on when the client exits.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0)
        throw std::runtime_error("Não foi possível iniciar o instalador: " + std::string(std::strerror(error)));
}

std::string run_powershell(const std::string&, std::chrono::seconds) {
    throw ValidationError("A assinatura digital do instalador não pode ser verificada neste sistema.");
}

}  // namespace wvl::platform
