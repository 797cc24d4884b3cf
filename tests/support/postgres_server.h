#pragma once

// Debian's PostgreSQL 15 started by the test program itself: a cluster made
// by initdb in a temporary folder, listening only on a Unix socket there (no
// TCP port, so test programs side by side never meet), once per process and
// only when a test asks for it. As root (as CI runs) the server runs as the
// `postgres` user, since initdb and postgres refuse root. When it cannot
// start, shared() throws with PostgreSQL's log: the test fails, never skips.

#include <filesystem>
#include <string>
#include <vector>

namespace wvl::test {

class PostgresServer {
public:
    // The process's server, started on first use, with a database "warvel"
    // that holds the books' tables (warvel-admin migrate's work).
    static PostgresServer& shared();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // The URI of a database of this server ("warvel" unless named).
    std::string uri(const std::string& database = "warvel") const;
    // Empties every table of the books in "warvel" and puts the schema
    // version back to this program's.
    void reset();
    // Empties every table of a database of this server but its schema
    // version and those named in `keep`.
    static void empty_tables(const std::string& uri, const std::vector<std::string>& keep = {});
    // Creates an empty database (no tables) and returns its URI.
    std::string fresh_database(const std::string& name);
    // Stops the server (fast shutdown: connections are cut) and starts it again.
    void stop();
    void start();
    // Starts it again if a test stopped it and ended before starting it.
    void start_if_stopped();
    const std::filesystem::path& folder() const { return _folder; }

private:
    PostgresServer();
    void run(const std::string& what, const std::string& command);

    std::filesystem::path _folder;
    std::string _as_user;  // "runuser -u postgres -- " as root, else empty
    bool _running = false;
};

}  // namespace wvl::test
