#pragma once

// A real redis-server for the bus tests: its own temporary folder, no TCP
// port (`port 0`), a Unix socket in the folder. A server that does not come
// up fails the test with its log; it is never skipped.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "server/bus/bus_address.h"
#include "tests/support/temp_dir.h"

namespace wvl::test {

class RedisServer {
public:
    // `password` non-empty: Redis wants it (requirepass).
    explicit RedisServer(std::string password = {});
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    void start();  // throws std::runtime_error with the log
    void stop();   // SIGTERM, then waits for it
    // SIGSTOP and SIGCONT: connections stay open, nothing is answered.
    void pause();
    void resume();

    // The socket's address, without the password.
    bus::BusAddress address() const;
    std::string log() const;
    const std::filesystem::path& folder() const { return _dir.path(); }
    pid_t pid() const { return _pid; }

private:
    TempDir _dir{"warvel-redis"};
    std::string _password;
    pid_t _pid = 0;
};

// One server for the whole test program, started on first use.
RedisServer& shared_redis();

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace wvl::test
