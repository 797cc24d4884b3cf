#include "server/sqlite.h"

#include <sqlite3.h>

#include "core/platform/system.h"

namespace wvl::sqlite {

void make_private_files(const std::filesystem::path& path) {
    platform::make_private_file(path, true);
    for (const char* suffix : {"-wal", "-shm"}) {
        std::filesystem::path companion = path;
        // Appends to the name itself: "a.db" becomes "a.db-wal". The /= operator would name a file
        // inside a directory instead.
        companion += suffix;
        platform::make_private_file(companion, false);
    }
}

namespace {

// A store busy with another process's write waits this long before SQLITE_BUSY.
constexpr int LOCK_WAIT_MS = 5000;

}  // namespace

std::unique_ptr<Database> open_store(const std::filesystem::path& path, Durability durability) {
    make_private_files(path);
    auto db = std::make_unique<Database>(path);
    db->busy_timeout(LOCK_WAIT_MS);
    db->keep_wal_on_close();
    // The mode stays with the file; on a file already in it this changes nothing.
    db->exec("PRAGMA journal_mode = WAL");
    // Unlike the journal mode, this and foreign_keys belong to the connection, not the file, and
    // must be set on every open.
    db->exec(durability == Durability::full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL");
    db->exec("PRAGMA foreign_keys = ON");
    return db;
}

SqliteError::SqliteError(int code, const std::string& message) : std::runtime_error(message), _code(code) {}

Database::Database(const std::filesystem::path& path) {
    const std::u8string name = path.u8string();
    const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &_db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle that holds the message; it is null when
        // memory ran out. The text is copied before the close frees it, and the close is done here
        // because a constructor that throws runs no destructor.
        std::string message = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw SqliteError(rc, message + " (" + reinterpret_cast<const char*>(name.c_str()) + ")");
    }
    // Lets callers tell kinds of constraint failure apart: a unique violation arrives as 2067, and
    // primary_code() reduces it to 2067 & 0xff = 19, SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(_db, 1);
}

Database::~Database() { sqlite3_close_v2(_db); }

// The message is that of the connection's latest call, so call this before anything else uses the
// connection.
void Database::fail(int code) const { throw SqliteError(code, sqlite3_errmsg(_db)); }

void Database::busy_timeout(int milliseconds) {
    if (const int rc = sqlite3_busy_timeout(_db, milliseconds); rc != SQLITE_OK) fail(rc);
}

void Database::keep_wal_on_close() {
    if (const int rc = sqlite3_db_config(_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr); rc != SQLITE_OK) fail(rc);
}

void Database::exec(const std::string& sql) {
    if (const int rc = sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, nullptr); rc != SQLITE_OK) fail(rc);
}

// The length is passed, so the text needs no terminating NUL. Only the first statement in it is
// compiled; text after that is ignored.
Statement Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(_db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    return Statement(*this, stmt);
}

void Database::backup_to(Database& destination) {
    sqlite3_backup* backup = sqlite3_backup_init(destination._db, "main", _db, "main");
    // SQLite records backup errors on the destination's connection, not the source's.
    if (!backup) destination.fail(sqlite3_extended_errcode(destination._db));
    const int step = sqlite3_backup_step(backup, -1);
    // Must run even after a failed step, to release the backup. It can return SQLITE_OK after a
    // step that was merely busy, so the step's result is checked separately.
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE) throw SqliteError(step, sqlite3_errstr(step));
    if (finish != SQLITE_OK) destination.fail(finish);
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

// The emptied source finalizes a null pointer, which does nothing, so the statement is released
// once.
Statement::Statement(Statement&& other) noexcept : _db(other._db), _stmt(other._stmt) { other._stmt = nullptr; }

Statement& Statement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go before step().
    const int rc = sqlite3_bind_text64(_stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) _db->fail(rc);
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(_stmt, index, value); rc != SQLITE_OK) _db->fail(rc);
    return *this;
}

Statement& Statement::bind_null(int index) {
    if (const int rc = sqlite3_bind_null(_stmt, index); rc != SQLITE_OK) _db->fail(rc);
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    _db->fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

int Statement::column_count() const { return sqlite3_column_count(_stmt); }

// NULL reads as an empty string; is_null tells the two apart. The length is asked after the text,
// once any conversion to UTF-8 is done, and keeps embedded NUL bytes.
std::string Statement::text(int column) const {
    const auto* data = sqlite3_column_text(_stmt, column);
    if (!data) return {};
    return std::string(reinterpret_cast<const char*>(data),
                       static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)));
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }

// Ask before text() or integer() on the same column: a conversion there leaves the reported type
// undefined.
bool Statement::is_null(int column) const { return sqlite3_column_type(_stmt, column) == SQLITE_NULL; }

Transaction::Transaction(Database& db, Kind kind) : _db(db) {
    _db.exec(kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    // A failed COMMIT or a statement error may already have ended the
    // transaction; only roll back what is still open.
    if (_open && !sqlite3_get_autocommit(_db.handle()))
        sqlite3_exec(_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
    _db.exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failed one the destructor still rolls back what
    // is open.
    _open = false;
}

}  // namespace wvl::sqlite
