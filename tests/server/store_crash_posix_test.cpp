#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "server/account_store.h"
#include "tests/server/store_fixture.h"

namespace wvl::accounts {
namespace {

using test::execute;
using test::query;
using test::StoreTest;
using Strings = std::vector<std::string>;

constexpr int CRASHED = 42;

// Registered in the child only: ends the process on the spot, mid-statement.
void crash_now(sqlite3_context*, int, sqlite3_value**) { ::_exit(CRASHED); }

int register_crash(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "crash_now", 0, SQLITE_UTF8, nullptr, crash_now, nullptr, nullptr);
}

// The process dies after the account row and its first audit row are written
// but before the transaction commits; the next connection must find neither.
TEST_F(StoreTest, CrashInsideCreateLeavesNoHalfAccount) {
    execute(db_path,
            "CREATE TRIGGER crash_after_audit AFTER INSERT ON audit WHEN NEW.action = 'created'"
            " BEGIN SELECT crash_now(); END;");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_crash));
        try {
            store.create("jogador", "senha-forte-2024", false, true);
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), CRASHED) << "the child never reached the audit insert";

    execute(db_path, "DROP TRIGGER crash_after_audit");
    EXPECT_TRUE(query(db_path, "SELECT * FROM accounts").empty());
    EXPECT_TRUE(audit_actions().empty());
    EXPECT_EQ(store.create("jogador", "senha-forte-2024").email, "jogador");
    EXPECT_EQ(audit_actions(), Strings{"created"});
}

}  // namespace
}  // namespace wvl::accounts
