#pragma once

#include <QString>

#include <filesystem>

namespace wvl {

// A file path as Qt text, through UTF-16 so folders with accents also work on
// Windows (std::filesystem::path::string() goes through the local code page there).
inline QString qt_path(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

}  // namespace wvl
