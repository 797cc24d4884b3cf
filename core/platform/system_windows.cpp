/*
 * Serves the same system calls through the wide Windows functions, converting between their UTF-16
 * and the UTF-8 text or paths the core uses. Path lookups fall back to another value, appending
 * and random bytes report false, and the file functions throw std::system_error, with the Windows
 * error code where a Windows call failed directly. Privacy of folders and files rests on inherited
 * access rules, so the private variants only create what is missing.
 */
#include "core/platform/system.h"

#include "core/platform/windows_text.h"
#include <bcrypt.h>
#include <shellapi.h>
#include <shlobj.h>

#include <climits>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace wvl::platform {

std::vector<std::string> utf8_arguments(int, char**) {
    int count = 0;
    // The words come in one block that a single LocalFree releases. Index 0 is the program name
    // and is skipped; a null result gives an empty list.
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; words && i < count; ++i) arguments.push_back(utf8_text(std::filesystem::path(words[i])));
    if (words) LocalFree(words);
    return arguments;
}

std::filesystem::path executable_path() {
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::filesystem::current_path();
        // A truncated path returns the buffer's size, so only a smaller count is complete.
        // Otherwise the buffer doubles, from 260 to 520 to 1040 characters.
        if (n < buffer.size()) break;
        buffer.resize(buffer.size() * 2);
    }
    std::error_code ec;
    auto path = std::filesystem::canonical(buffer.data(), ec);
    return ec ? std::filesystem::path(buffer.data()) : path;
}

std::filesystem::path home_dir() {
    if (const wchar_t* profile = _wgetenv(L"USERPROFILE"); profile && *profile) return profile;
    PWSTR path = nullptr;
    std::filesystem::path result = std::filesystem::current_path();
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) result = path;
    // The shell's string is the caller's to free whether or not the call succeeded; CoTaskMemFree
    // accepts null.
    CoTaskMemFree(path);
    return result;
}

std::optional<std::filesystem::path> env_path(const char* name) {
    if (const wchar_t* value = _wgetenv(widen(name).c_str())) return std::filesystem::path(value);
    return std::nullopt;
}

std::optional<std::string> env_string(const char* name) {
    // Reading through env_path keeps the value in UTF-16 until it becomes UTF-8, so characters
    // outside the ANSI code page survive.
    if (auto value = env_path(name)) {
        auto utf8 = value->u8string();
        return std::string(utf8.begin(), utf8.end());
    }
    return std::nullopt;
}

// This updates the C library's copy of the environment, which _wgetenv reads, as well as the
// process's own.
void set_env(const char* name, const std::filesystem::path& value) { _wputenv_s(widen(name).c_str(), value.c_str()); }

void unset_env(const char* name) { _wputenv_s(widen(name).c_str(), L""); }

std::string_view line_ending() { return "\r\n"; }

std::string local_time_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept {
    // FILE_APPEND_DATA without general write access makes each write land at the current end, with
    // no seek. The sharing flags let others read, append, rename or delete the file meanwhile.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

}  // namespace wvl::platform

#include <system_error>

namespace wvl::platform {

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temp = path;
    temp += L".tmp-" + std::to_wstring(GetCurrentProcessId());
    auto fail = [&](HANDLE file, const char* what) {
        // The code is read first because CloseHandle and DeleteFileW may replace it.
        DWORD error = GetLastError();
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        DeleteFileW(temp.c_str());
        throw std::system_error(static_cast<int>(error), std::system_category(), what);
    };
    // Share mode 0 keeps others from opening the half-written file.
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail(file, "cannot create");
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) || written != bytes.size())
        fail(file, "cannot write");
    if (!FlushFileBuffers(file)) fail(file, "cannot flush");
    // The handle must be closed before the move: it was opened without delete sharing, so renaming
    // the file would fail with a sharing violation.
    CloseHandle(file);
    // Without the replace flag an existing target makes the move fail; write-through delays the
    // return until the move has reached the disk.
    if (!MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(INVALID_HANDLE_VALUE, "cannot replace");
}

}  // namespace wvl::platform

namespace wvl::platform {

// The account store and its backups live below the user's profile or a
// folder the operator chose; the ACL those folders hand down already keeps
// other users out, so no ACL of our own is written here.
void create_private_directories(const std::filesystem::path& path) {
    // The filesystem_error this throws derives from std::system_error, as the header promises.
    if (!path.empty()) std::filesystem::create_directories(path);
}

void make_private_file(const std::filesystem::path& path, bool create) {
    // No mode is narrowed on Windows, so without `create` there is nothing to do, whether or not
    // the file exists.
    if (!create) return;
    // OPEN_ALWAYS leaves existing content untouched, and full sharing lets the call succeed beside
    // other handles that share as freely.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), "cannot create");
    CloseHandle(file);
}

// Windows has no SIGPIPE: a write to a closed pipe or socket returns an error.
void ignore_broken_pipes() {}

bool fill_secure_random(void* buffer, std::size_t size) noexcept {
    // ULONG has 32 bits even in 64-bit programs, hence the size check. The null algorithm handle
    // is valid only together with the system-preferred flag, and status 0 means success.
    return size <= ULONG_MAX && BCryptGenRandom(nullptr, static_cast<PUCHAR>(buffer), static_cast<ULONG>(size),
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace wvl::platform

#include <malloc.h>

#include "core/platform/heap.h"

namespace wvl::platform {

// The C library's heap is the process heap; this returns its free pages.
void release_free_heap() noexcept { _heapmin(); }

// One process heap serves every thread already.
void share_heaps_between_threads() noexcept {}

}  // namespace wvl::platform
