/*
 * Checks that the store's data survives trouble around it: an older schema, a backup and its
 * restore, a failed insert, a lock held by another writer and a file that is no database. The
 * tests act through the store's own methods, and use execute, query or a separate connection to
 * set up the trouble and to read the result straight from the file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "server/account_store.h"
#include "server/sqlite.h"
#include "tests/server/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace wvl::accounts {
namespace {

using test::execute;
using test::query;
using test::StoreTest;
using test::TempDir;
using Strings = std::vector<std::string>;

using test::PASSWORD;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreMigration, OldDatabaseGainsMaxSessionsWithOneForEveryRow) {
    TempDir dir;
    const auto db = dir.path() / "old.db";
    // authenticate below has to accept this stored hash for "correct horse battery", so the two
    // must change together.
    const std::string hash =
        "pbkdf2_sha256$600000$00112233445566778899aabbccddeeff$"
        "d43390937c8e83be3b33e1fb9596ddf65cec5880a09786837bde9847aadba95e";
    // clang-format off
    execute(db,
            "CREATE TABLE accounts (id TEXT PRIMARY KEY, email TEXT UNIQUE NOT NULL, password_hash TEXT NOT NULL,"
            " enabled INTEGER NOT NULL DEFAULT 1, auth_version INTEGER NOT NULL DEFAULT 1, created_at INTEGER NOT NULL);"
            "CREATE TABLE audit (id INTEGER PRIMARY KEY, account_id TEXT NOT NULL, action TEXT NOT NULL,"
            " created_at INTEGER NOT NULL);"
            "INSERT INTO accounts (id, email, password_hash, enabled, auth_version, created_at) VALUES"
            " ('id-1', 'antigo@exemplo.com', '" + hash + "', 1, 3, 100),"
            " ('id-2', 'suspenso', '" + hash + "', 0, 2, 200);"
            "INSERT INTO audit (account_id, action, created_at) VALUES ('id-1', 'created', 100);");
    // clang-format on

    const AccountStore store(db);
    // The old INSERT gave no max_sessions, so the 1 in both rows has to come from opening the
    // store.
    EXPECT_EQ(query(db, "SELECT id, max_sessions FROM accounts ORDER BY id"), (Strings{"id-1|1", "id-2|1"}));
    EXPECT_EQ(
        query(db, "SELECT \"notnull\", dflt_value FROM pragma_table_info('accounts') WHERE name = 'max_sessions'"),
        Strings{"1|1"});
    EXPECT_EQ(query(db, "SELECT count(*) FROM audit"), Strings{"1"});
    // The resume tokens' table comes with the same start, empty.
    EXPECT_EQ(query(db, "SELECT count(*) FROM resume_tokens"), Strings{"0"});
    EXPECT_EQ(store.authenticate("antigo@exemplo.com", "correct horse battery"),
              (AccountRecord{"id-1", "antigo@exemplo.com", 1, 3, 1}));
    // A second start finds nothing to do and keeps the data.
    const AccountStore again(db);
    EXPECT_EQ(again.get("id-2"), (AccountRecord{"id-2", "suspenso", 0, 2, 1}));
}

TEST_F(StoreTest, BackupReplacesDestinationAndRestoresState) {
    const AccountRecord kept = store.create("guardado@exemplo.com", PASSWORD);
    const auto copy = dir.path() / "copia.db";
    // A table of its own in the destination shows whether the backup replaces the old content or
    // merges with it.
    execute(copy, "CREATE TABLE lixo (x); INSERT INTO lixo VALUES (1);");
    store.backup(copy);
    EXPECT_EQ(query(copy, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
              (Strings{"accounts", "audit", "known_peers", "login_attempts", "resume_tokens"}));
    // The copy is complete in its one file, ready to be carried elsewhere.
    const auto carried = dir.path() / "levada.db";
    // Only the main file is copied, so an account still sitting in a separate write-ahead log
    // would be missing from levada.db.
    std::filesystem::copy_file(copy, carried);
    EXPECT_EQ(query(carried, "SELECT id FROM accounts"), Strings{kept.id});

    store.create("depois@exemplo.com", PASSWORD);
    // Restoring is a backup in the other direction.
    AccountStore(copy).backup(db_path);
    // The same store object, opened before the restore, has to see the restored content: the
    // account made after the copy is gone, and so is its audit row, which leaves one "created".
    EXPECT_EQ(store.find("guardado@exemplo.com"), kept);
    EXPECT_ACCOUNT_ERROR(store.find("depois@exemplo.com"), "not_found", "Conta não encontrada.");
    EXPECT_EQ(audit_actions(), Strings{"created"});
}

TEST_F(StoreTest, BackupIntoMissingDirectoryFailsWithDatabaseError) {
    EXPECT_THROW(store.backup(dir.path() / "nao-existe" / "copia.db"), sqlite::SqliteError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nao-existe"));
}

TEST_F(StoreTest, FailedAuditInsertRollsBackTheNewAccount) {
    // The trigger refuses the audit row of a shared account alone, so the plain create at the end
    // still passes. RAISE(ABORT) undoes just the failing statement, not earlier ones in the
    // transaction; the account row is gone only if the store rolls back.
    execute(db_path,
            "CREATE TRIGGER no_shared AFTER INSERT ON audit WHEN NEW.action = 'shared_test_account'"
            " BEGIN SELECT RAISE(ABORT, 'audit refused'); END;");
    try {
        store.create("jogador", PASSWORD, false, true);
        FAIL() << "create succeeded";
    } catch (const AccountError&) {
        FAIL() << "a database failure must not turn into a refusal";
    } catch (const sqlite::SqliteError& e) {
        EXPECT_NE(std::string(e.what()).find("audit refused"), std::string::npos);
    }
    EXPECT_TRUE(query(db_path, "SELECT * FROM accounts").empty());
    EXPECT_TRUE(audit_actions().empty());
    EXPECT_EQ(store.create("jogador", PASSWORD).email, "jogador");
}

// Another writer holds the lock for a moment: the operation waits for it
// instead of failing at once.
TEST_F(StoreTest, WriterWaitsForALockHeldElsewhere) {
    store.create("jogador", PASSWORD);
    sqlite::Database other(db_path);
    // Takes the write lock at once, before the thread starts, so set_enabled runs into it unless
    // 300 ms pass first.
    other.exec("BEGIN IMMEDIATE");
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    EXPECT_NO_THROW(store.set_enabled("jogador", false));
    // EXPECT_NO_THROW lets the test go on after a failure, so the thread is joined in either case;
    // destroying a joinable std::thread would end the program.
    holder.join();
    EXPECT_EQ(store.find("jogador").enabled, 0);
}

TEST(StoreDamage, FileThatIsNotADatabaseIsReportedAndLeftAlone) {
    TempDir dir;
    const auto db = dir.path() / "accounts.db";
    const std::string garbage(4096, 'x');
    // The temporary stream closes at the end of this statement, so the 4096 bytes are written out
    // before the store opens the file.
    std::ofstream(db, std::ios::binary) << garbage;
    EXPECT_THROW(AccountStore{db}, sqlite::SqliteError);
    EXPECT_EQ(read_file(db), garbage);
}

}  // namespace
}  // namespace wvl::accounts
