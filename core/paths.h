#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace wvl {

// The places on disk the client uses, fixed once per process.
struct Places {
    std::filesystem::path install_dir;    // folder of the running executable
    std::filesystem::path resource_root;  // images, fonts and certificates live below it
    std::filesystem::path data_dir;       // per-user data: config.json and client.log
    std::filesystem::path config_path;
    std::filesystem::path log_path;
};

// The data-directory rule: WVL_DATA_DIR when present (even empty), else
// APPDATA/Warvel when APPDATA is present, else HOME/Warvel.
std::filesystem::path choose_data_dir(const std::optional<std::filesystem::path>& wvl_data_dir,
                                      const std::optional<std::filesystem::path>& appdata,
                                      const std::filesystem::path& home);

// The resource root: `unpacked` (relative to the program's folder) when the
// release unpacked its resources there, else the program's folder itself, as
// in the build tree where the resources sit beside the executables.
std::filesystem::path choose_resource_root(const std::filesystem::path& install_dir,
                                           const std::filesystem::path& unpacked);

// Computes the places from the environment on first call and creates the data
// directory; later changes of the environment have no effect. Throws
// std::filesystem::filesystem_error when the directory cannot be created.
const Places& places();

// The resource root joined with a relative path; the file need not exist.
std::filesystem::path resource_path(std::string_view relative);

}  // namespace wvl
