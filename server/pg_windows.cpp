// The Windows build of the party server keeps its books in SQLite only: it
// carries no libpq. Every PostgreSQL call says so.

#include "server/pg.h"

namespace wvl::pg {

namespace {

// Being noreturn, it lets the functions below that promise a value end without a return statement.
[[noreturn]] void unsupported() { throw PgError("", "this build of the server has no PostgreSQL support"); }

}  // namespace

PgError::PgError(std::string sqlstate, const std::string& message)
    : std::runtime_error(message), _sqlstate(std::move(sqlstate)) {}

// exec and exec_pipeline throw before handing out a Result, so these members satisfy the linker
// with neutral values and have nothing to free.
Result::~Result() = default;
int Result::rows() const { return 0; }
int Result::columns() const { return 0; }
bool Result::is_null(int, int) const { return true; }
std::string Result::text(int, int) const { return {}; }
std::int64_t Result::integer(int, int) const { return 0; }
std::int64_t Result::affected() const { return 0; }

// Construction always throws, so no Connection object ever comes to exist in this build.
Connection::Connection(const std::string&) { unsupported(); }
Connection::~Connection() = default;
Result Connection::exec(std::string_view, const std::vector<Param>&) { unsupported(); }
std::vector<Result> Connection::exec_pipeline(const std::vector<Statement>&) { unsupported(); }
void Connection::exec_script(const std::string&) { unsupported(); }
void Connection::lost() { unsupported(); }
bool Connection::usable() const { return false; }
bool Connection::in_transaction() const { return false; }
void Connection::fail(pg_result*) { unsupported(); }

// Without libpq's parser this is a plain text search, broader than the other build's:
// "dbname=passwords" also gives true here.
bool names_password(std::string_view conninfo) { return conninfo.find("password") != std::string_view::npos; }

}  // namespace wvl::pg
