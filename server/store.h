#pragma once

// One interface over the two places the party server keeps its books: an
// SQLite file on its own disk (the default) or a PostgreSQL database that
// several servers share. The account store, the resume tokens and the party
// database write their SQL once against it, with $1, $2, ... for values,
// which are always bound, never pasted into the text.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/sqlite.h"

namespace wvl::store {

enum class Backend { sqlite, postgresql };

// A location is an SQLite file's path, or a PostgreSQL URI
// ("postgresql://..." or "postgres://...").
Backend backend_of(const std::filesystem::path& location);

// The location for a `--database` argument: a URI as it is, anything else
// as a libpq service name (from pg_service.conf). Raises ValidationError for
// a URI or service name that carries a password.
std::filesystem::path postgresql_location(std::string_view argument);

// The location with any user name hidden, for logs.
std::string describe(const std::filesystem::path& location);

using sqlite::Durability;

// A value bound to a placeholder.
struct Value {
    Value(std::nullopt_t) {}
    Value(const char* text) : value(std::string(text)) {}
    Value(std::string_view text) : value(std::string(text)) {}
    Value(const std::string& text) : value(text) {}
    Value(std::int64_t number) : value(number) {}
    Value(int number) : value(std::int64_t{number}) {}
    std::variant<std::monostate, std::string, std::int64_t> value;
};

// The rows a statement returned, copied out of the driver.
class Rows {
public:
    std::size_t size() const { return _rows.size(); }
    bool empty() const { return _rows.empty(); }
    bool is_null(std::size_t row, int column) const;
    std::string text(std::size_t row, int column) const;
    std::int64_t integer(std::size_t row, int column) const;

    std::vector<std::vector<std::optional<std::string>>> _rows;
};

struct Statement {
    std::string sql;
    std::vector<Value> values;
};

class Connection {
public:
    virtual ~Connection() = default;
    virtual Backend backend() const = 0;
    virtual Rows query(std::string_view sql, const std::vector<Value>& values = {}) = 0;
    void run(std::string_view sql, const std::vector<Value>& values = {}) { query(sql, values); }
    // Statements run in order, each as it would alone (a later one sees what
    // an earlier one locked or wrote). PostgreSQL gets them in one round trip
    // and, outside a transaction, runs them as one.
    virtual std::vector<Rows> query_all(const std::vector<Statement>& statements);
    // A write inside a transaction whose outcome only its commit needs:
    // PostgreSQL sends it with the next statement or the commit, where a
    // failure is raised. Elsewhere it runs at once.
    virtual void defer(std::string_view sql, const std::vector<Value>& values = {}) { run(sql, values); }
    // Statements without values, separated by semicolons.
    virtual void script(const std::string& sql) = 0;
    // `lock_at_once`: SQLite takes the write lock now (BEGIN IMMEDIATE);
    // PostgreSQL locks row by row, so the SQL names its locks (FOR UPDATE).
    virtual void begin(bool lock_at_once, Durability durability) = 0;
    virtual void commit() = 0;
    virtual void rollback() noexcept = 0;
    // SQLite's handle, for what only SQLite has (backup, PRAGMA); null on PostgreSQL.
    virtual sqlite::Database* sqlite_database() { return nullptr; }
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    Transaction(Connection& db, bool lock_at_once = false, Durability durability = Durability::full);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Connection& _db;
    bool _open = true;
};

// True when the error is the database refusing a duplicate key.
bool is_unique_violation(const std::exception& error);
// True when the database refused the data itself (a constraint, a value it
// cannot hold): trying the same again fails the same way.
bool is_refusal(const std::exception& error);

// Hands out connections to one location. SQLite: a fresh connection per
// call, as every store operation has always had. PostgreSQL: connections
// kept open for reuse (a new one costs a server process), at most a few idle.
// Safe from any thread; each connection is used by one thread at a time.
class Source {
public:
    virtual ~Source() = default;
    virtual Backend backend() const = 0;
    virtual std::shared_ptr<Connection> connect(Durability durability = Durability::full) = 0;
    const std::filesystem::path& location() const { return _location; }

protected:
    explicit Source(std::filesystem::path location) : _location(std::move(location)) {}

private:
    std::filesystem::path _location;
};

std::shared_ptr<Source> open_source(const std::filesystem::path& location);

}  // namespace wvl::store
