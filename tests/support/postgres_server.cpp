/*
 * Runs a throwaway PostgreSQL cluster for the test process, driving initdb and pg_ctl through the
 * shell and sending SQL over the store's own connections. The order in the constructor matters:
 * the folder changes owner before initdb writes there, the server accepts connections before the
 * database is created, and the tables come last.
 */
#include "tests/support/postgres_server.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "server/store.h"
#include "server/store_schema.h"
#include "tests/support/temp_dir.h"

namespace wvl::test {

namespace {

namespace fs = std::filesystem;

const fs::path BIN = "/usr/lib/postgresql/15/bin";

// A file that does not exist reads as an empty string, so run() can ask for server.log before the
// server has ever started.
std::string read_all(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void run_sql(const std::string& uri, const std::string& sql) { store::open_source(uri)->connect()->script(sql); }

}  // namespace

PostgresServer& PostgresServer::shared() {
    // Built on the first call; if the constructor throws, the next call tries again.
    static std::unique_ptr<PostgresServer> server(new PostgresServer());
    return *server;
}

PostgresServer::PostgresServer() : _folder(make_temp_folder("warvel-pg")) {
    if (::geteuid() == 0) {
        // initdb and postgres refuse to run as root: hand the folder to an
        // unprivileged user and run them as it.
        const passwd* user = ::getpwnam("postgres");
        if (!user) user = ::getpwnam("nobody");
        if (!user) throw std::runtime_error("PostgreSQL for the tests: no postgres or nobody user to run it as");
        if (::chown(_folder.c_str(), user->pw_uid, user->pw_gid) != 0)
            throw std::runtime_error("PostgreSQL for the tests: cannot hand " + _folder.string() + " over");
        _as_user = "runuser -u " + std::string(user->pw_name) + " -- ";
    }
    // Trust authentication is why uri() carries a user but no password.
    run("initdb", (BIN / "initdb").string() + " -D " + (_folder / "data").string() +
                      " -A trust -U warvel -E UTF8 --locale=C.UTF-8 --no-sync");
    start();
    // Sent to "postgres", which initdb creates, because "warvel" does not exist yet.
    run_sql(uri("postgres"), "CREATE DATABASE warvel");
    store::migrate_postgresql(*store::open_source(uri())->connect());
}

PostgresServer::~PostgresServer() {
    // Does not use run(), which throws on failure. The server has to stop before its folder is
    // removed, and an immediate stop is enough for data about to be deleted.
    std::system((_as_user + (BIN / "pg_ctl").string() + " -D " + (_folder / "data").string() +
                 " -m immediate stop >/dev/null 2>&1")
                    .c_str());
    std::error_code ignored;
    fs::remove_all(_folder, ignored);
}

void PostgresServer::run(const std::string& what, const std::string& command) {
    const fs::path out = _folder / (what + ".out");
    // The calling shell opens the output file, not the user named in _as_user.
    const std::string line = _as_user + command + " >" + out.string() + " 2>&1";
    if (std::system(line.c_str()) != 0) {
        throw std::runtime_error("PostgreSQL for the tests: " + what + " failed (" + command + "):\n" + read_all(out) +
                                 read_all(_folder / "server.log"));
    }
}

void PostgresServer::start() {
    // With -w, pg_ctl returns once the server is ready or 60 seconds have passed, so callers may
    // connect right after start(). The socket folder given to -k must be the host that uri()
    // names.
    run("start", (BIN / "pg_ctl").string() + " -D " + (_folder / "data").string() + " -l " +
                     (_folder / "server.log").string() + " -w -t 60 -o \"-c listen_addresses='' -k " +
                     _folder.string() + " -c fsync=off -c max_connections=60\" start");
    _running = true;
}

void PostgresServer::start_if_stopped() {
    if (!_running) start();
}

void PostgresServer::stop() {
    run("stop", (BIN / "pg_ctl").string() + " -D " + (_folder / "data").string() + " -w -m fast stop");
    // Reached only when the stop succeeded, so a failed one leaves the server marked as running.
    _running = false;
}

std::string PostgresServer::uri(const std::string& database) const {
    return "postgresql:///" + database + "?host=" + _folder.string() + "&user=warvel";
}

void PostgresServer::reset() {
    // empty_tables leaves warvel_schema alone, so its version is put back separately.
    empty_tables(uri());
    run_sql(uri(), "UPDATE warvel_schema SET version = " + std::to_string(store::POSTGRESQL_SCHEMA_VERSION));
}

void PostgresServer::empty_tables(const std::string& uri, const std::vector<std::string>& keep) {
    // Every table there is, so a table a new schema version adds is never left full.
    std::string kept = "'warvel_schema'";
    // Keeping "audit" gives 'warvel_schema', 'audit'. CASCADE also empties tables whose foreign
    // keys point at a truncated one, so a kept table must not reference one that is emptied.
    for (const auto& table : keep) kept += ", '" + table + "'";
    run_sql(uri,
            "DO $$ DECLARE t text; BEGIN FOR t IN SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
            "AND tablename NOT IN (" +
                kept + ") LOOP EXECUTE 'TRUNCATE ' || quote_ident(t) || ' RESTART IDENTITY CASCADE'; END LOOP; END $$");
}

std::string PostgresServer::fresh_database(const std::string& name) {
    // Sent from "postgres", since a session cannot drop its own database; FORCE ends sessions
    // still connected to it.
    run_sql(uri("postgres"), "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
    run_sql(uri("postgres"), "CREATE DATABASE " + name);
    return uri(name);
}

}  // namespace wvl::test
