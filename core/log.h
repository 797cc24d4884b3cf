#pragma once

#include <filesystem>
#include <string_view>

namespace wvl {

// Appends "YYYY-MM-DD HH:MM:SS | message" to client.log. Safe from any thread;
// every error is swallowed and the line is lost.
void log(std::string_view message) noexcept;

// The same, to a given file.
void log_to(const std::filesystem::path& file, std::string_view message) noexcept;

}  // namespace wvl
