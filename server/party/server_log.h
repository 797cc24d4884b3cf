#pragma once

// The party server's log: one line per event on standard error (or a sink in
// tests), "UTC time  #connection  what happened". Callers never pass secrets.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace wvl::party {

class ServerLog {
public:
    using Sink = std::function<void(std::string_view line)>;
    // Without a sink, lines go to standard error.
    explicit ServerLog(Sink sink = {});

    // `connection` 0 is the server itself.
    void line(std::uint64_t connection, std::string_view what);

private:
    Sink _sink;
    std::mutex _mutex;
};

// "2026-12-15T06:42:56.123Z".
std::string utc_stamp();

}  // namespace wvl::party
