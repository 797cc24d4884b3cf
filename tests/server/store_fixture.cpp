/*
 * Lets tests read and change a store's tables without going through AccountStore. The location
 * decides between SQLite and PostgreSQL, and each call opens a connection of its own, so it sees
 * what the store has committed, not what is still inside a transaction.
 */
#include "tests/server/store_fixture.h"

#include "server/sqlite.h"
#include "server/store.h"

namespace wvl::test {

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
    if (store::backend_of(db) == store::Backend::postgresql) {
        const auto rows = store::open_source(db)->connect()->query(sql);
        std::vector<std::string> out;
        for (const auto& row : rows._rows) {
            std::string line;
            // A missing value becomes an empty string and nothing is escaped: 7, no value, x gives
            // "7||x".
            for (std::size_t column = 0; column < row.size(); ++column)
                line += (column ? "|" : "") + row[column].value_or("");
            out.push_back(line);
        }
        return out;
    }
    sqlite::Database connection(db);
    auto stmt = connection.prepare(sql);
    std::vector<std::string> rows;
    // No rows gives an empty vector.
    while (stmt.step()) {
        std::string row;
        for (int column = 0; column < stmt.column_count(); ++column) row += (column ? "|" : "") + stmt.text(column);
        rows.push_back(row);
    }
    return rows;
}

bool StoreTest::on_postgresql() const { return store::backend_of(db_path) == store::Backend::postgresql; }

void execute(const std::filesystem::path& db, const std::string& sql) {
    if (store::backend_of(db) == store::Backend::postgresql) {
        store::open_source(db)->connect()->script(sql);
        return;
    }
    sqlite::Database connection(db);
    connection.exec(sql);
}

}  // namespace wvl::test
