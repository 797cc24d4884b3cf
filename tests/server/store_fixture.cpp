/*
 * Opens a fresh connection for each call, so a test reads or changes the database file without
 * going through the store under test.
 */
#include "tests/server/store_fixture.h"

#include "server/sqlite.h"

namespace wvl::test {

std::vector<std::string> query(const std::filesystem::path& db, const std::string& sql) {
    sqlite::Database connection(db);
    auto stmt = connection.prepare(sql);
    std::vector<std::string> rows;
    while (stmt.step()) {
        std::string row;
        // Columns id-1 and 1 come out as id-1|1.
        for (int column = 0; column < stmt.column_count(); ++column) row += (column ? "|" : "") + stmt.text(column);
        rows.push_back(row);
    }
    return rows;
}

void execute(const std::filesystem::path& db, const std::string& sql) {
    sqlite::Database connection(db);
    connection.exec(sql);
}

}  // namespace wvl::test
