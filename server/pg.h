#pragma once

// A thin RAII layer over libpq: one connection, results freed on scope exit,
// every value passed as a parameter (never pasted into the SQL text) and a
// transaction guard that rolls back unless committed.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace wvl::pg {

// A failure reported by PostgreSQL or libpq, with its SQLSTATE when the
// server sent one ("23505" for a unique violation); empty for a lost link.
class PgError : public std::runtime_error {
public:
    PgError(std::string sqlstate, const std::string& message);
    const std::string& sqlstate() const noexcept { return _sqlstate; }
    bool unique_violation() const noexcept { return _sqlstate == "23505"; }

private:
    std::string _sqlstate;
};

// A parameter: text, a whole number, or SQL NULL.
using Param = std::optional<std::string>;

class Result {
public:
    explicit Result(pg_result* result) : _result(result) {}
    ~Result();
    Result(Result&& other) noexcept : _result(other._result) { other._result = nullptr; }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    Result& operator=(Result&&) = delete;

    int rows() const;
    int columns() const;
    bool is_null(int row, int column) const;
    std::string text(int row, int column) const;
    std::int64_t integer(int row, int column) const;
    // Rows changed by an INSERT, UPDATE or DELETE.
    std::int64_t affected() const;

private:
    pg_result* _result;
};

// One statement of a pipeline.
struct Statement {
    std::string sql;
    std::vector<Param> params;
};

class Connection {
public:
    // Connects with a libpq connection string or URI. A password, if the
    // server asks for one, comes from libpq's password or service file.
    explicit Connection(const std::string& conninfo);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Runs one statement with $1, $2, ... bound to `params` (text format).
    Result exec(std::string_view sql, const std::vector<Param>& params = {});
    // Sends the statements together and waits for their answers once
    // (libpq's pipeline mode): each runs in order as it would alone. After a
    // failure PostgreSQL skips the rest; the first failure is raised.
    std::vector<Result> exec_pipeline(const std::vector<Statement>& statements);
    // Runs statements without parameters (a schema, BEGIN, COMMIT).
    void exec_script(const std::string& sql);
    // False once the link to the server is lost: the connection is then useless.
    bool usable() const;
    // True while a transaction is open (or failed and not yet rolled back).
    bool in_transaction() const;

private:
    [[noreturn]] void fail(pg_result* result);
    [[noreturn]] void lost();
    pg_conn* _conn = nullptr;
    bool _broken = false;  // a pipeline was cut off: what the link holds is unknown
};

// True when the conninfo (URI or key=value text) carries a password, which
// would then show in `ps` and in shell histories.
bool names_password(std::string_view conninfo);

}  // namespace wvl::pg
