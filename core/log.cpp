#include "core/log.h"

#include <mutex>
#include <string>

#include "core/paths.h"
#include "core/platform/system.h"

namespace wvl {

void log_to(const std::filesystem::path& file, std::string_view message) noexcept {
    try {
        std::string line = platform::local_time_stamp();
        line += " | ";
        line += message;  // unchanged, its own line breaks included
        line += platform::line_ending();
        // Opened, appended and closed per line so other programs may move or
        // delete the log while the client runs. One writer at a time: not
        // every system's append keeps two threads' lines whole (Wine's does not).
        static std::mutex one_writer;
        const std::lock_guard lock(one_writer);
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
