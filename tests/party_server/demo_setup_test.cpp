/*
 * Checks that preparing the demo server's folder can be repeated: the first run makes
 * certificates, account and password, and later runs reuse what is there and replace only what was
 * lost. Each test works in its own random temporary folder, deleted afterwards.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "server/account_store.h"
#include "server/tools/demo_setup.h"

namespace wvl::party {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte, so two equal texts mean an unchanged file. A file that cannot be
// opened reads as empty.
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class DemoSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("warvel-demo-" + std::to_string(std::random_device()()));
        // Neither level exists yet, so the code under test has to create the parents as well.
        dir_ = root_ / "data" / "demo-server";
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_, dir_;
};

TEST_F(DemoSetupTest, MakesPrivateFilesOnceAndReusesThem) {
    DemoSetup first = prepare_demo(dir_);
    // The mask drops the set-id and sticky bits, leaving exactly 0700 to compare.
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    for (const char* name : {"ca.crt", "server.crt", "server.key", "accounts.db", "password"}) {
        ASSERT_TRUE(fs::exists(dir_ / name)) << name;
        EXPECT_EQ(fs::status(dir_ / name).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << name;
    }
    EXPECT_FALSE(fs::exists(dir_ / "ca.key"));
    EXPECT_EQ(first.login, "demo");
    EXPECT_EQ(text_of(dir_ / "password"), first.password + "\n");
    accounts::AccountStore store(first.db);
    EXPECT_EQ(store.authenticate("demo", first.password).max_sessions, 0) << "shared, for several windows";

    const std::string ca = text_of(first.ca);
    DemoSetup second = prepare_demo(dir_);
    EXPECT_EQ(second.password, first.password);
    EXPECT_EQ(text_of(second.ca), ca);

    // A missing key makes a new set, CA included; the account stays.
    fs::remove(dir_ / "server.key");
    // The folder holds no CA key, so the old CA cannot sign a replacement certificate.
    DemoSetup third = prepare_demo(dir_);
    EXPECT_NE(text_of(third.ca), ca);
    EXPECT_TRUE(fs::exists(third.key));
    EXPECT_EQ(third.password, first.password);
}

TEST_F(DemoSetupTest, ALostPasswordFileGivesTheAccountANewPassword) {
    DemoSetup first = prepare_demo(dir_);
    fs::remove(dir_ / "password");
    DemoSetup second = prepare_demo(dir_);
    EXPECT_NE(second.password, first.password);
    accounts::AccountStore store(second.db);
    EXPECT_NO_THROW(store.authenticate("demo", second.password));
    // The account database survived, so the old password must stop working there, not just vanish
    // from the file.
    EXPECT_THROW(store.authenticate("demo", first.password), accounts::AccountError);
}

}  // namespace
}  // namespace wvl::party
