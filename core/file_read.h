#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace wvl {

// The whole file's bytes; nullopt when it cannot be opened or read. The
// name goes to the system as the path object holds it (UTF-16 on Windows),
// never through the ANSI code page, so folders such as C:\Users\João work.
// Libraries that take narrow file names (OpenSSL, curl) get the bytes instead.
std::optional<std::string> read_file_bytes(const std::filesystem::path& path);

}  // namespace wvl
