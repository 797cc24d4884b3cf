#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "server/account_store.h"
#include "tests/server/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace wvl::accounts {
namespace {

namespace fs = std::filesystem;

// The usual desktop umask, under which files come out readable by everyone.
class UsualUmask {
public:
    UsualUmask() : _old(::umask(022)) {}
    ~UsualUmask() { ::umask(_old); }

private:
    mode_t _old;
};

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 0777;
}

fs::path with_suffix(fs::path path, const char* suffix) { return path += suffix; }

// Password hashes never become readable to other local users: the folders the
// store makes, the database, its write-ahead log and index, and each backup.
TEST(StoreFiles, FoldersDatabaseLogAndBackupsAreTheOwnersAlone) {
    UsualUmask umask;
    test::TempDir dir;
    const fs::path db = dir.path() / "data" / "accounts" / "accounts.db";
    AccountStore store(db);
    store.create("ana@example.com", "uma senha bem longa", false, false);
    ASSERT_TRUE(fs::exists(with_suffix(db, "-wal")));
    ASSERT_TRUE(fs::exists(with_suffix(db, "-shm")));

    const fs::path backup = dir.path() / "copia.db";
    store.backup(backup);

    struct Expected {
        fs::path path;
        unsigned mode;
    };
    for (const auto& [path, mode] :
         {Expected{dir.path() / "data", 0700}, Expected{db.parent_path(), 0700}, Expected{db, 0600},
          Expected{with_suffix(db, "-wal"), 0600}, Expected{with_suffix(db, "-shm"), 0600}, Expected{backup, 0600}})
        EXPECT_EQ(mode_of(path), mode) << path;
}

// Files left readable by an earlier version are narrowed when the store next
// opens them, and a backup written over a readable file narrows it too.
TEST(StoreFiles, ReadableFilesFromBeforeAreNarrowed) {
    UsualUmask umask;
    test::TempDir dir;
    const fs::path db = dir.path() / "accounts.db";
    AccountStore(db).create("ana@example.com", "uma senha bem longa", false, false);
    const fs::path backup = dir.path() / "copia.db";
    test::execute(backup, "CREATE TABLE old (x)");
    for (const fs::path& path : {db, with_suffix(db, "-wal"), with_suffix(db, "-shm"), backup})
        fs::permissions(path, fs::perms(0644));

    AccountStore again(db);
    EXPECT_EQ(again.find("ana@example.com").email, "ana@example.com");
    again.backup(backup);
    for (const fs::path& path : {db, with_suffix(db, "-wal"), with_suffix(db, "-shm"), backup})
        EXPECT_EQ(mode_of(path), 0600u) << path;
}

}  // namespace
}  // namespace wvl::accounts
