#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/events/event_queue.h"
#include "updates/update_platform.h"
#include "updates/update_settings.h"

namespace wvl {

// The switches the installer is started with, exactly.
inline constexpr std::string_view INSTALLER_ARGUMENTS[] = {"/SILENT", "/CLOSEAPPLICATIONS", "/NORESTART"};

// Downloads the announced installer into a new private "Warvel-update-…"
// directory and checks it: address rule, a version above the running one,
// the name "Warvel_Setup_{latest}.exe", at most 268,435,456 bytes, the
// SHA-256, and (with a trusted list) the signature. Returns the installer's
// path. On any failure after the directory exists, the files and the
// directory are removed before the error is passed on.
std::filesystem::path fetch_installer(std::string_view url, std::string_view expected_sha256, std::string_view latest,
                                      const UpdateSettings& settings);

// The body of the installer's address streamed into `part`, a new file, with
// the size cap checked before each piece is written: the update helper's part
// of fetch_installer.
void download_installer_body(std::string_view url, const std::filesystem::path& part, const UpdateSettings& settings);

// fetch_installer, with the installer still held (see hold_unchanged) so it
// cannot change between its checks and its start.
struct FetchedInstaller {
    std::filesystem::path path;
    std::unique_ptr<platform::HeldFile> hold;
};
FetchedInstaller fetch_held_installer(std::string_view url, std::string_view expected_sha256, std::string_view latest,
                                      const UpdateSettings& settings);

// The consented update, start to end: checks, download, hand-over to the
// installer, then quit_after_update on the queue (download_started when the
// download begins). Any failure is logged and
// put as update_error; the client keeps running. Never throws.
void download_and_install_update(EventQueue& queue, std::string_view installer_url, std::string_view expected_sha256,
                                 std::string_view latest, const UpdateSettings& settings) noexcept;

// download_and_install_update on a new detached thread, which shares the queue.
void start_installer_thread(std::shared_ptr<EventQueue> queue, std::string installer_url, std::string expected_sha256,
                            std::string latest, UpdateSettings settings);

}  // namespace wvl
