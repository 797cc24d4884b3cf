#include "core/log.h"

#include <string>

#include "core/paths.h"
#include "core/platform/system.h"

namespace wvl {

void log_to(const std::filesystem::path& file, std::string_view message) noexcept {
    try {
        std::string line = platform::local_time_stamp();
        line += " | ";
        line += message;
        line += platform::line_ending();
        // Opened, appended and closed per line so other programs may move or
        // delete the log while the client runs.
        platform::append_to_file(file, line);
    } catch (...) {
    }
}

void log(std::string_view message) noexcept {
    try {
        log_to(places().log_path, message);
    } catch (...) {
    }
}

}  // namespace wvl
