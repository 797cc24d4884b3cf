#include "server/party/server_log.h"

#include <chrono>
#include <cstdio>

namespace wvl::party {

ServerLog::ServerLog(Sink sink) : _sink(std::move(sink)) {}

std::string utc_stamp() {
    using namespace std::chrono;
    auto now = time_point_cast<milliseconds>(system_clock::now());
    auto day = floor<days>(now);
    year_month_day date(day);
    hh_mm_ss time(now - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    return text;
}

void ServerLog::line(std::uint64_t connection, std::string_view what) {
    std::string text = utc_stamp();
    text += connection ? "  #" + std::to_string(connection) + "  " : std::string("  server  ");
    text += what;
    std::lock_guard lock(_mutex);
    if (_sink) {
        _sink(text);
    } else {
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fflush(stderr);
    }
}

}  // namespace wvl::party
