#pragma once

#include <QString>

#include <filesystem>
#include <string>

namespace wvl {

// A file path as Qt text, through UTF-16 so folders with accents also work on
// Windows (std::filesystem::path::string() goes through the local code page there).
inline QString qt_path(const std::filesystem::path& path) { return QString::fromStdU16String(path.u16string()); }

// UTF-8 text as Qt text.
inline QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace wvl
