#pragma once

// Operating-system work of the updater, one implementation file per OS.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wvl::platform {

// A new directory below root named prefix + a unique suffix, readable only by
// the user. An existing directory is never reused.
std::filesystem::path create_private_directory(const std::filesystem::path& root, std::string_view prefix);

// Opens a new file for binary writing; fails if the file already exists.
std::FILE* create_exclusive_file(const std::filesystem::path& path);

// A file held so that nothing can change or replace it until released.
class HeldFile {
public:
    virtual ~HeldFile() = default;
};

// Holds the file from before its digest is checked until the program has
// been started from it. Windows: an open handle that denies writing and
// deleting to everyone else. Elsewhere the private folder is the guard and
// nothing more is held.
std::unique_ptr<HeldFile> hold_unchanged(const std::filesystem::path& path);

// Starts the program directly (no shell), without handing it any of this
// process's handles, and does not wait for it.
void launch_detached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// Runs "powershell.exe -NoProfile -NonInteractive -EncodedCommand <encoded>"
// without a window and returns its standard output. Ends the process and
// throws after the limit; throws on a non-zero exit status. Where there is no
// PowerShell signature check, throws ValidationError.
std::string run_powershell(const std::string& encoded_command, std::chrono::seconds limit);

}  // namespace wvl::platform
