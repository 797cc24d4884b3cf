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

// The HTTPS transport module (http_transport.h), looked for beside the
// program and then in the installed library folder: the address of its
// entry point. Throws when it cannot be loaded. Loaded once per process; only
// the update helper process ever calls this.
void* load_http_transport(const char* entry);

// A short-lived helper process whose standard output is a pipe to us. It gets
// the null device as input and error and no other handle of ours; it is ended
// when this object goes away and when this process ends.
class HelperProcess {
public:
    virtual ~HelperProcess() = default;
    enum class Read { data, end, timed_out };
    // Appends what the helper has written, waiting at most the limit for it.
    virtual Read read_some(std::string& out, std::chrono::milliseconds limit) = 0;
    // Ends it at once (nothing is done when it has already ended).
    virtual void kill() = 0;
    // Waits for it to end: "" after exit code 0, else how it ended, in words.
    virtual std::string wait() = 0;
};

// Starts the program directly (no shell) with the arguments after its path.
// Throws when it cannot start.
std::unique_ptr<HelperProcess> start_helper(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments);

// In the helper itself, at its start: be ended when the process that started
// it ends, even when that one is killed.
void end_with_parent();

}  // namespace wvl::platform
