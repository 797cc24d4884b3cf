#pragma once

// A thin RAII layer over the SQLite C API: one connection, prepared
// statements and a transaction guard that rolls back unless committed.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace wvl::sqlite {

// A failure reported by SQLite, with its extended result code.
class SqliteError : public std::runtime_error {
public:
    SqliteError(int code, const std::string& message);
    int code() const noexcept { return _code; }
    // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
    int primary_code() const noexcept { return _code & 0xff; }

private:
    int _code;
};

class Statement;

// Makes the database file and the write-ahead log and index SQLite keeps
// beside it the owner's alone, before SQLite opens them (it gives the
// companions the database file's mode when it makes them).
void make_private_files(const std::filesystem::path& path);

class Database;

// How hard a commit pushes to disk. `full` waits for the disk; `normal` may
// lose the last commits to a power cut (write-ahead log) but never corrupts
// the file, and spares work that only needs to stay consistent a disk wait.
enum class Durability { full, normal };

// How every store of the server opens its file: the file and its companions
// made the owner's alone (they hold password hashes), write-ahead logging
// (readers never wait for the writer), lock waits retried for five seconds,
// foreign keys enforced, and the log left in place on close, so that
// short-lived connections pay for no checkpoint.
std::unique_ptr<Database> open_store(const std::filesystem::path& path, Durability durability);

class Database {
public:
    // Opens (and creates when missing) the file in read-write mode.
    explicit Database(const std::filesystem::path& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Makes lock waits retry for up to this long before failing with SQLITE_BUSY.
    void busy_timeout(int milliseconds);
    // Leaves the write-ahead log in place when this is the last connection to
    // close, instead of folding it into the database file on every close;
    // checkpoints then happen as the log grows.
    void keep_wal_on_close();
    void exec(const std::string& sql);
    Statement prepare(std::string_view sql);
    // Copies the whole of this database into `destination` (its previous content is replaced).
    void backup_to(Database& destination);

    sqlite3* handle() const noexcept { return _db; }
    [[noreturn]] void fail(int code) const;

private:
    sqlite3* _db = nullptr;
};

class Statement {
public:
    Statement(Database& db, sqlite3_stmt* stmt) : _db(&db), _stmt(stmt) {}
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1.
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, std::int64_t value);
    Statement& bind_null(int index);
    // Advances to the next row; false when the statement is done.
    bool step();
    // Runs a statement that returns no rows.
    void run();

    int column_count() const;
    std::string text(int column) const;
    std::int64_t integer(int column) const;
    bool is_null(int column) const;

private:
    Database* _db;
    sqlite3_stmt* _stmt;
};

// Begins a transaction on construction and rolls it back on destruction
// unless commit() was called. Immediate transactions take the write lock at
// once, for work that reads before it writes.
class Transaction {
public:
    enum class Kind { deferred, immediate };
    Transaction(Database& db, Kind kind);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& _db;
    bool _open = true;
};

}  // namespace wvl::sqlite
