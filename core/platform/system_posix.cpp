/*
 * Serves the core's system calls on Linux: arguments, environment, clock, file writes, private
 * folders, random bytes and heap tuning. The functions keep no state of their own, but set_env,
 * unset_env and ignore_broken_pipes change the whole process. Failures surface in three ways: the
 * path lookups fall back to another folder, append_to_file and fill_secure_random return false,
 * and the functions that replace or protect files throw std::system_error built from errno.
 */
#include "core/platform/system.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace wvl::platform {

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    // argc may be 0 when the caller of exec passes no arguments; argv + 1 would then lie past argv
    // + argc.
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::filesystem::path executable_path() {
    std::error_code ec;
    // The kernel keeps this link to the running binary, so the result depends on neither argv[0]
    // nor PATH.
    auto path = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return std::filesystem::current_path();
    return path;
}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset, and the user database is asked next.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return std::filesystem::current_path();
}

std::optional<std::filesystem::path> env_path(const char* name) {
    if (const char* value = std::getenv(name)) return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::string> env_string(const char* name) {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
}

void set_env(const char* name, const std::filesystem::path& value) { ::setenv(name, value.c_str(), 1); }

void unset_env(const char* name) { ::unsetenv(name); }

std::string_view line_ending() { return "\n"; }

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // O_APPEND makes the single write land whole at the end, whatever other
    // threads or processes append meanwhile.
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    // A short write reports false, yet the bytes already appended stay in the file.
    return written == static_cast<ssize_t>(bytes.size());
}

}  // namespace wvl::platform

#include <cerrno>
#include <system_error>

namespace wvl::platform {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    auto fail = [&](const std::filesystem::path& temp, int fd, const char* what) {
        // errno is copied first because close and unlink may overwrite it.
        int error = errno;
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        throw std::system_error(error, std::generic_category(), std::string(what) + " " + path.string());
    };
    std::filesystem::path temp = path;
    // The temporary file shares the target's folder because rename is atomic only within one file
    // system. With process id 412, "a.json" is written as "a.json.tmp-412".
    temp += ".tmp-" + std::to_string(::getpid());
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(temp, -1, "cannot create");
    // write may accept only part: if it takes 4 of 10 bytes, the next call starts at offset 4 with
    // 6 left. Empty input skips the loop and leaves an empty file.
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail(temp, fd, "cannot write");
        done += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the new name pointing at
    // missing content.
    if (::fsync(fd) != 0) fail(temp, fd, "cannot flush");
    // Linux releases the descriptor even when close reports an error, so fail gets -1 and does not
    // close it again.
    if (::close(fd) != 0) fail(temp, -1, "cannot close");
    if (::rename(temp.c_str(), path.c_str()) != 0) fail(temp, -1, "cannot replace");
}

}  // namespace wvl::platform

#include <sys/stat.h>

#include <openssl/rand.h>

#include <climits>
#include <csignal>

namespace wvl::platform {

void create_private_directories(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::error_code ec;
    // The recursion stops at the nearest existing folder: with only /a present, /a/b/c makes /a/b
    // and then /a/b/c.
    if (std::filesystem::is_directory(path, ec)) return;
    // The root is its own parent, so the comparison prevents endless recursion. EEXIST is accepted
    // below because another process may create the folder after the check above.
    if (path.has_parent_path() && path.parent_path() != path) create_private_directories(path.parent_path());
    // mkdir applies the umask, which can only take bits away from 0700.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::system_error(errno, std::generic_category(), "cannot create " + path.string());
}

void make_private_file(const std::filesystem::path& path, bool create) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and the mode is then changed
    // through the descriptor, so it applies to the very file opened.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        if (!create && errno == ENOENT) return;
        throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    }
    // A file made before its mode was tightened is narrowed here too.
    const int rc = ::fchmod(fd, 0600);
    const int error = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(error, std::generic_category(), "cannot protect " + path.string());
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

bool fill_secure_random(void* buffer, std::size_t size) noexcept {
    // RAND_bytes takes an int length; a larger size is refused before the cast could change it.
    return size <= static_cast<std::size_t>(INT_MAX) &&
           RAND_bytes(static_cast<unsigned char*>(buffer), static_cast<int>(size)) == 1;
}

}  // namespace wvl::platform

#include <malloc.h>

#include "core/platform/heap.h"

namespace wvl::platform {

void release_free_heap() noexcept { ::malloc_trim(0); }

// glibc adds arenas as threads compete for the heap, and each keeps its own free memory; the cap
// trades some contention for a smaller footprint.
void share_heaps_between_threads() noexcept { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace wvl::platform
