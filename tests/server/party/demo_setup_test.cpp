/*
 * Runs prepare_demo on a folder that does not exist yet and again on what it left there, checking
 * file permissions, which parts are reused, and whether the password it returns really signs in.
 * Later calls in a test depend on the files of earlier ones, with one file removed in between to
 * force a partial rebuild.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "server/account_store.h"
#include "server/tools/demo_setup.h"
#include "tests/support/temp_dir.h"

namespace wvl::party {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that comparisons are byte for byte; a file that cannot be opened gives an
// empty string.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DemoSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        _root = test::make_temp_folder("warvel-demo");
        // Only the path is formed; prepare_demo has to create both levels.
        _dir = _root / "data" / "demo-server";
    }
    void TearDown() override { fs::remove_all(_root); }
    fs::path _root, _dir;
};

TEST_F(DemoSetupTest, MakesPrivateFilesOnceAndReusesThem) {
    DemoSetup first = prepare_demo(_dir);
    // The mask drops the set-id and sticky bits, so just the rwx bits are compared: 0700 for the
    // folder and 0600 for each file below.
    EXPECT_EQ(fs::status(_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"ca.crt", "server.crt", "server.key", "accounts.db", "password"}) {
        ASSERT_TRUE(fs::exists(_dir / name)) << name;
        EXPECT_EQ(fs::status(_dir / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    // The CA's key is not kept, so no new server certificate can be issued under the old CA. That
    // is why losing server.key further down replaces the CA too.
    EXPECT_FALSE(fs::exists(_dir / "ca.key"));
    EXPECT_EQ(first.login, "demo");
    // The file ends with a newline that is not part of the password.
    EXPECT_EQ(text_of(_dir / "password"), first.password + "\n");
    accounts::AccountStore store(first.db);
    EXPECT_EQ(store.authenticate("demo", first.password).max_sessions, 0) << "shared, for several windows";

    const std::string ca = text_of(first.ca);
    DemoSetup second = prepare_demo(_dir);
    EXPECT_EQ(second.password, first.password);
    EXPECT_EQ(text_of(second.ca), ca);

    // A missing key makes a new set, CA included; the account stays.
    fs::remove(_dir / "server.key");
    DemoSetup third = prepare_demo(_dir);
    EXPECT_NE(text_of(third.ca), ca);
    EXPECT_TRUE(fs::exists(third.key));
    EXPECT_EQ(third.password, first.password);
}

TEST_F(DemoSetupTest, ALostPasswordFileGivesTheAccountANewPassword) {
    DemoSetup first = prepare_demo(_dir);
    fs::remove(_dir / "password");
    DemoSetup second = prepare_demo(_dir);
    EXPECT_NE(second.password, first.password);
    // Asks the account store itself, since a new password file alone would not prove that the
    // account was changed: the new password must work and the old one must stop working.
    accounts::AccountStore store(second.db);
    EXPECT_NO_THROW(store.authenticate("demo", second.password));
    EXPECT_THROW(store.authenticate("demo", first.password), accounts::AccountError);
}

}  // namespace
}  // namespace wvl::party
