#pragma once

// Operating-system facilities the core needs, one implementation file per OS.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wvl::platform {

// The program's arguments after its name, as UTF-8. On Windows main's argv
// is in the ANSI code page (é is one byte 0xE9): the wide command line is read instead.
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The running executable, symbolic links resolved.
std::filesystem::path executable_path();

// The user's home directory.
std::filesystem::path home_dir();

// The variable's value when it is present (possibly empty), absent otherwise.
std::optional<std::filesystem::path> env_path(const char* name);
std::optional<std::string> env_string(const char* name);
void set_env(const char* name, const std::filesystem::path& value);
// Removes the variable. (Windows keeps no empty variables: setting one to
// an empty value removes it too.)
void unset_env(const char* name);

// The line ending of text files the client writes ("\r\n" on Windows).
std::string_view line_ending();

// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_stamp();

// Appends bytes to a file in one write, creating it if needed. Returns false on
// any error and never throws.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

// Creates the folder and any missing parents so that only the user can enter
// them; folders that already exist are left as they are. Throws
// std::system_error on failure.
void create_private_directories(const std::filesystem::path& path);

// Makes the file readable and writable by the user alone, creating it empty
// first when `create` is set and it is missing; a missing file is otherwise
// skipped. Done before a library such as SQLite opens it, since that would
// create it with the process's umask. Throws std::system_error on failure.
void make_private_file(const std::filesystem::path& path, bool create);

// Fills the buffer from the operating system's secure random source. False
// when the source fails.
bool fill_secure_random(void* buffer, std::size_t size) noexcept;

// Writes to a pipe or socket whose reader has gone fail with EPIPE instead
// of ending the process with SIGPIPE. Called once at start; safe to repeat.
void ignore_broken_pipes();

}  // namespace wvl::platform

namespace wvl::platform {

// Replaces the file's whole content: writes a temporary file beside it, flushes
// it to disk and renames it over the target, so a crash or a full disk never
// leaves a truncated file. Throws std::system_error on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace wvl::platform
