/*
 * Chooses the database backend from a location's text and holds what both backends share.
 * open_source hands the location to one of two factories; Rows reads results kept as optional
 * text, and Transaction drives any Connection through begin, commit and rollback. The two error
 * tests at the end recognise either backend's exceptions, so callers need not know which one is in
 * use.
 */
#include "server/store.h"

#include <sqlite3.h>

#include <charconv>

#include "core/validation_error.h"
#include "server/pg.h"

namespace wvl::store {

std::shared_ptr<Source> open_sqlite_source(const std::filesystem::path& location);
std::shared_ptr<Source> open_postgresql_source(const std::filesystem::path& location);

// The match is case-sensitive, and any other text counts as a SQLite file.
Backend backend_of(const std::filesystem::path& location) {
    const std::string text = location.string();
    return text.starts_with("postgresql://") || text.starts_with("postgres://") ? Backend::postgresql : Backend::sqlite;
}

std::filesystem::path postgresql_location(std::string_view argument) {
    std::string location(argument);
    if (backend_of(location) != Backend::postgresql) {
        // A service name: libpq reads host, database and user from pg_service.conf.
        const bool plain =
            !argument.empty() && argument.find_first_not_of(
                                     "abcdefghijklmnopqrstuvwxyz"
                                     "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-") == std::string_view::npos;
        if (!plain) throw ValidationError("--database precisa de um endereço postgresql:// ou de um nome de serviço.");
        location = "postgresql:///?service=" + location;
    }
    if (pg::names_password(location))
        throw ValidationError(
            "A senha do PostgreSQL não vai na linha de comando: use o arquivo de senhas (~/.pgpass) ou o de serviços.");
    return location;
}

std::string describe(const std::filesystem::path& location) { return location.string(); }

// at() throws std::out_of_range for a missing row or column; a negative column becomes a huge
// index and throws too.
bool Rows::is_null(std::size_t row, int column) const { return !_rows.at(row).at(static_cast<std::size_t>(column)); }

std::string Rows::text(std::size_t row, int column) const {
    return _rows.at(row).at(static_cast<std::size_t>(column)).value_or("");
}

std::int64_t Rows::integer(std::size_t row, int column) const {
    const std::string value = text(row, column);
    std::int64_t out = 0;
    // The result code is not looked at: NULL or text that does not start with a number gives 0,
    // and "12abc" gives 12.
    std::from_chars(value.data(), value.data() + value.size(), out);
    return out;
}

// Runs the statements one by one; result i belongs to statement i, and the first failure throws
// away the earlier results.
std::vector<Rows> Connection::query_all(const std::vector<Statement>& statements) {
    std::vector<Rows> out;
    out.reserve(statements.size());
    for (const auto& s : statements) out.push_back(query(s.sql, s.values));
    return out;
}

Transaction::Transaction(Connection& db, bool lock_at_once, Durability durability) : _db(db) {
    _db.begin(lock_at_once, durability);
}

Transaction::~Transaction() {
    if (_open) _db.rollback();
}

void Transaction::commit() {
    // Cleared before the commit, so if that throws, the destructor does not call rollback().
    _open = false;
    _db.commit();
}

bool is_unique_violation(const std::exception& error) {
    // SQLite reports a duplicate primary key under its own code, so both are tested. These are
    // extended codes, which the connection must have switched on.
    if (const auto* e = dynamic_cast<const sqlite::SqliteError*>(&error))
        return e->code() == SQLITE_CONSTRAINT_UNIQUE || e->code() == SQLITE_CONSTRAINT_PRIMARYKEY;
    if (const auto* e = dynamic_cast<const pg::PgError*>(&error)) return e->unique_violation();
    return false;
}

bool is_refusal(const std::exception& error) {
    if (const auto* e = dynamic_cast<const sqlite::SqliteError*>(&error)) return e->primary_code() == SQLITE_CONSTRAINT;
    // SQLSTATE class 22 is bad data, such as a value out of range; class 23 is a broken
    // constraint. Lock waits and lost connections fall in neither.
    if (const auto* e = dynamic_cast<const pg::PgError*>(&error))
        return e->sqlstate().starts_with("22") || e->sqlstate().starts_with("23");
    return false;
}

std::shared_ptr<Source> open_source(const std::filesystem::path& location) {
    return backend_of(location) == Backend::postgresql ? open_postgresql_source(location)
                                                       : open_sqlite_source(location);
}

}  // namespace wvl::store
