#pragma once

// Operating-system facilities the core needs, one implementation file per OS.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wvl::platform {

// The running executable, symbolic links resolved.
std::filesystem::path executable_path();

// The user's home directory.
std::filesystem::path home_dir();

// The variable's value when it is present (possibly empty), absent otherwise.
std::optional<std::filesystem::path> env_path(const char* name);
std::optional<std::string> env_string(const char* name);
void set_env(const char* name, const std::filesystem::path& value);

// The line ending of text files the client writes ("\r\n" on Windows).
std::string_view line_ending();

// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_stamp();

// Appends bytes to a file in one write, creating it if needed. Returns false on
// any error and never throws.
bool append_to_file(const std::filesystem::path& path, std::string_view bytes) noexcept;

}  // namespace wvl::platform

namespace wvl::platform {

// Replaces the file's whole content: writes a temporary file beside it, flushes
// it to disk and renames it over the target, so a crash or a full disk never
// leaves a truncated file. Throws std::system_error on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace wvl::platform
