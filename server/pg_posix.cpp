/*
 * Runs SQL over one blocking libpq connection and turns failures into PgError. Parameters pass
 * through c_values, which lends libpq pointers into the caller's strings; succeeded then judges
 * each raw result. A good one from exec or exec_pipeline is owned and freed by a Result, a bad one
 * goes to fail, which frees it and throws. The two ways out differ: fail leaves the connection's
 * own state alone, while lost marks it broken, so that usable stays false from then on.
 */
#include "server/pg.h"

#include <libpq-fe.h>

#include <charconv>

namespace wvl::pg {

PgError::PgError(std::string sqlstate, const std::string& message)
    : std::runtime_error(message), _sqlstate(std::move(sqlstate)) {}

// PQclear ignores null, which is what a moved-from Result holds, so each result is freed once.
Result::~Result() { PQclear(_result); }

int Result::rows() const { return PQntuples(_result); }

int Result::columns() const { return PQnfields(_result); }

bool Result::is_null(int row, int column) const { return PQgetisnull(_result, row, column) != 0; }

// SQL NULL reads as an empty string here; is_null tells the two apart.
std::string Result::text(int row, int column) const {
    return std::string(PQgetvalue(_result, row, column), static_cast<std::size_t>(PQgetlength(_result, row, column)));
}

std::int64_t Result::integer(int row, int column) const {
    const char* value = PQgetvalue(_result, row, column);
    const char* end = value + PQgetlength(_result, row, column);
    std::int64_t out = 0;
    auto [stop, error] = std::from_chars(value, end, out);
    // The whole field must be the number: "12a" stops early, a value past 64 bits is out of range,
    // and SQL NULL reads as empty text, so all three throw.
    if (error != std::errc() || stop != end) throw PgError("", std::string("not a whole number: ") + value);
    return out;
}

std::int64_t Result::affected() const {
    const char* text = PQcmdTuples(_result);
    // Stays 0 for a statement without a row count, where libpq gives an empty string and
    // from_chars leaves the value untouched.
    std::int64_t out = 0;
    std::from_chars(text, text + std::char_traits<char>::length(text), out);
    return out;
}

namespace {

// libpq's message ends with a line break; ours are one line.
std::string trimmed(const char* message) {
    std::string out = message ? message : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    for (char& c : out)
        if (c == '\n') c = ' ';
    return out;
}

}  // namespace

Connection::Connection(const std::string& conninfo) {
    if (names_password(conninfo))
        throw PgError("", "the connection string names a password: keep it in the password or service file");
    // A database host that does not answer must not hold a caller for the
    // kernel's TCP timeout: 5 s unless the location sets its own.
    const char* keywords[] = {"connect_timeout", "dbname", nullptr};
    const char* values[] = {"5", conninfo.c_str(), nullptr};
    // The final 1 makes libpq expand dbname as a full connection string. Later entries override
    // earlier ones, so a connect_timeout inside conninfo replaces the 5 placed before it.
    _conn = PQconnectdbParams(keywords, values, 1);
    if (!_conn) throw PgError("", "out of memory connecting to PostgreSQL");
    if (PQstatus(_conn) != CONNECTION_OK) {
        std::string message = trimmed(PQerrorMessage(_conn));
        // A failed connection still has to be finished, and the destructor does not run when the
        // constructor throws. The message is copied first because it lives in the connection.
        PQfinish(_conn);
        _conn = nullptr;
        throw PgError("", "PostgreSQL unreachable: " + message);
    }
    // Our messages are read in logs; the server's own language would vary.
    PQclear(PQexec(_conn, "SET client_min_messages = warning"));
}

Connection::~Connection() { PQfinish(_conn); }

void Connection::fail(pg_result* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    std::string sqlstate = state ? state : "";
    std::string message = trimmed(result ? PQresultErrorMessage(result) : PQerrorMessage(_conn));
    if (message.empty()) message = trimmed(PQerrorMessage(_conn));
    // Both strings are copied by now; the state and message pointers lead into the result and die
    // with it.
    PQclear(result);
    throw PgError(std::move(sqlstate), message);
}

namespace {

std::vector<const char*> c_values(const std::vector<Param>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) {
        // libpq reads a text value up to its first NUL: "ana\0x" would be
        // taken for "ana". PostgreSQL's text holds no NUL, so refuse it whole.
        if (p && p->find('\0') != std::string::npos) throw PgError("22021", "a value holds a NUL character");
        // A null pointer is sent as SQL NULL. The others borrow from `params`, which must outlive
        // the call that uses them.
        values.push_back(p ? p->c_str() : nullptr);
    }
    return values;
}

bool succeeded(const PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

}  // namespace

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
    const auto values = c_values(params);
    const std::string text(sql);
    PGresult* result =
        PQexecParams(_conn, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    if (!succeeded(result)) fail(result);
    return Result(result);
}

std::vector<Result> Connection::exec_pipeline(const std::vector<Statement>& statements) {
    // Converted before pipeline mode is entered, so a value refused for its NUL throws while the
    // connection is still in its normal mode.
    std::vector<std::vector<const char*>> values;
    values.reserve(statements.size());
    for (const auto& s : statements) values.push_back(c_values(s.params));
    // The statements are small, so a blocking link cannot fill both ways at once.
    if (PQenterPipelineMode(_conn) != 1) fail(nullptr);
    for (std::size_t i = 0; i < statements.size(); ++i)
        if (PQsendQueryParams(_conn, statements[i].sql.c_str(), static_cast<int>(values[i].size()), nullptr,
                              values[i].data(), nullptr, nullptr, 0) != 1)
            lost();
    if (PQpipelineSync(_conn) != 1) lost();
    std::vector<Result> out;
    PGresult* first_failure = nullptr;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        // Each statement's answer is one result, then a null.
        PGresult* result = PQgetResult(_conn);
        if (!result) {
            PQclear(first_failure);
            lost();
        }
        // If the second of three statements fails, the first result goes to `out`, the second is
        // kept as first_failure, and the third comes back as aborted and is cleared.
        if (succeeded(result)) out.emplace_back(result);
        else if (!first_failure && PQresultStatus(result) != PGRES_PIPELINE_ABORTED) first_failure = result;
        else PQclear(result);
        while (PGresult* extra = PQgetResult(_conn)) PQclear(extra);
    }
    // The sync marker has to be read too: libpq will not leave pipeline mode while results are
    // pending.
    PGresult* sync = PQgetResult(_conn);
    const bool synced = sync && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
    PQclear(sync);
    if (!synced || PQexitPipelineMode(_conn) != 1) {
        PQclear(first_failure);
        lost();
    }
    // Raised only once the link is back in normal mode, so a failed statement does not by itself
    // cost the connection.
    if (first_failure) fail(first_failure);
    return out;
}

void Connection::lost() {
    _broken = true;
    std::string message = trimmed(PQerrorMessage(_conn));
    throw PgError("", message.empty() ? "the link to PostgreSQL broke" : message);
}

void Connection::exec_script(const std::string& sql) {
    PGresult* result = PQexec(_conn, sql.c_str());
    if (!succeeded(result)) fail(result);
    PQclear(result);
}

bool Connection::usable() const { return !_broken && PQstatus(_conn) == CONNECTION_OK; }

// Anything but idle counts, including the unknown status libpq reports for a bad connection.
bool Connection::in_transaction() const { return PQtransactionStatus(_conn) != PQTRANS_IDLE; }

bool names_password(std::string_view conninfo) {
    // Parses the given text alone, without filling in defaults, so a password from the environment
    // or a password file is not counted.
    PQconninfoOption* options = PQconninfoParse(std::string(conninfo).c_str(), nullptr);
    if (!options) return false;  // libpq reports the malformed text itself when connecting
    bool found = false;
    for (auto* o = options; o->keyword; ++o)
        if (std::string_view(o->keyword) == "password" && o->val && *o->val) found = true;
    PQconninfoFree(options);
    return found;
}

}  // namespace wvl::pg
