// The SQLite side of the store interface: a connection per operation, opened
// as every store of the server opens its file (sqlite.h's open_store).

#include <sqlite3.h>

#include "server/store.h"

namespace wvl::store {

namespace {

// "$1" becomes "?1": SQLite's numbered placeholder.
std::string numbered(std::string_view sql) {
    std::string out(sql);
    // Only the sign changes, so "$12" becomes "?12" and the length stays the same. The scan does
    // not know about quotes: a "$1" inside an SQL literal would change too, so pass such text as a
    // value. Writing i + 1 < size keeps an empty string from underflowing.
    for (std::size_t i = 0; i + 1 < out.size(); ++i)
        if (out[i] == '$' && out[i + 1] >= '0' && out[i + 1] <= '9') out[i] = '?';
    return out;
}

// Owns one database handle and prepares each statement anew. It inherits defer, which here runs
// the write at once, so a failure is raised at the call.
class SqliteConnection final : public Connection {
public:
    explicit SqliteConnection(std::unique_ptr<sqlite::Database> db) : _db(std::move(db)) {}
    Backend backend() const override { return Backend::sqlite; }

    Rows query(std::string_view sql, const std::vector<Value>& values) override {
        auto stmt = _db->prepare(numbered(sql));
        // SQLite numbers its parameters from 1, so values[0] fills "$1".
        int index = 1;
        for (const auto& v : values) {
            if (const auto* text = std::get_if<std::string>(&v.value)) stmt.bind(index, *text);
            else if (const auto* number = std::get_if<std::int64_t>(&v.value)) stmt.bind(index, *number);
            else stmt.bind_null(index);
            ++index;
        }
        Rows rows;
        // Stepping is also what executes a write, which simply yields no rows. Cells are copied
        // out because the statement ends with this call.
        while (stmt.step()) {
            auto& row = rows._rows.emplace_back();
            for (int c = 0; c < stmt.column_count(); ++c) {
                if (stmt.is_null(c)) row.emplace_back();
                else row.emplace_back(stmt.text(c));
            }
        }
        return rows;
    }

    void script(const std::string& sql) override { _db->exec(sql); }

    // Durability is ignored here because open_store already received it when the connection was
    // made.
    void begin(bool lock_at_once, Durability) override { _db->exec(lock_at_once ? "BEGIN IMMEDIATE" : "BEGIN"); }

    void commit() override { _db->exec("COMMIT"); }

    // Autocommit is on when no transaction is open, and ROLLBACK would then be an error. The C
    // call reports failure by return code, so nothing is thrown out of this noexcept method.
    void rollback() noexcept override {
        // A failed COMMIT or a statement error may already have ended it.
        if (!sqlite3_get_autocommit(_db->handle())) sqlite3_exec(_db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    }

    // Borrowed: the pointer is valid only while this connection lives.
    sqlite::Database* sqlite_database() override { return _db.get(); }

private:
    std::unique_ptr<sqlite::Database> _db;
};

class SqliteSource final : public Source {
public:
    explicit SqliteSource(const std::filesystem::path& location) : Source(location) {}
    Backend backend() const override { return Backend::sqlite; }
    std::shared_ptr<Connection> connect(Durability durability) override {
        return std::make_shared<SqliteConnection>(sqlite::open_store(location(), durability));
    }
};

}  // namespace

std::shared_ptr<Source> open_sqlite_source(const std::filesystem::path& location) {
    return std::make_shared<SqliteSource>(location);
}

}  // namespace wvl::store
