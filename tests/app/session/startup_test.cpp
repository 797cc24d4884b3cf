#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/session/launcher_args.h"
#include "core/log.h"
#include "core/paths.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

using test::read_bytes;
using test::TempDir;
namespace fs = std::filesystem;

TEST(DataDir, RuleOrder) {
    const fs::path home = "/home/ana";
    EXPECT_EQ(choose_data_dir(fs::path("/x"), fs::path("/appdata"), home), fs::path("/x"));
    EXPECT_EQ(choose_data_dir(fs::path(""), fs::path("/appdata"), home), fs::path(""));  // empty is used as given
    EXPECT_EQ(choose_data_dir(std::nullopt, fs::path("/appdata"), home), fs::path("/appdata/Warvel"));
    EXPECT_EQ(choose_data_dir(std::nullopt, fs::path(""), home), fs::path("Warvel"));
    EXPECT_EQ(choose_data_dir(std::nullopt, std::nullopt, home), fs::path("/home/ana/Warvel"));
}

TEST(Launcher, SelfTestNeedsExactlyTwoArguments) {
    EXPECT_EQ(self_test_dir({"warvel", "--self-test", "out"}), "out");
    EXPECT_FALSE(self_test_dir({"warvel", "--self-test"}));
    EXPECT_FALSE(self_test_dir({"warvel", "--self-test", "out", "more"}));
    EXPECT_FALSE(self_test_dir({"warvel", "out", "--self-test"}));
    EXPECT_FALSE(self_test_dir({"warvel"}));
}

TEST(Log, LineFormatAndContinuation) {
    TempDir dir;
    log_to(dir / "client.log", "OFFLINE: Ana");
    log_to(dir / "client.log", "Conexão perdida: linha 1\nlinha 2");
    std::string text = read_bytes(dir / "client.log");
    std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| OFFLINE: Ana\n)"
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| Conexão perdida: linha 1\nlinha 2\n)");
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

TEST(Log, ErrorsAreSwallowed) {
    TempDir dir;
    EXPECT_NO_THROW(log_to(dir / "missing" / "client.log", "x"));
    EXPECT_NO_THROW(log_to(dir.path(), "a folder is not a file"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(Log, LinesFromManyThreadsStayWhole) {
    TempDir dir;
    const fs::path file = dir / "client.log";
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                log_to(file, "LAG: jogador" + std::to_string(t) + " " + std::string(300, 'x'));
        });
    for (auto& t : threads) t.join();
    std::istringstream lines(read_bytes(file));
    std::string line;
    int count = 0;
    std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| LAG: jogador[0-3] x{300})");
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, form)) << line;
        ++count;
    }
    EXPECT_EQ(count, 800);
}

// Installed, the resources sit in share/warvel beside bin/; in the build tree
// and on Windows they sit beside the program.
TEST(Places, ResourceRootIsTheUnpackedFolderWhenThereIsOne) {
    TempDir dir;
    const fs::path bin = dir / "usr" / "bin";
    fs::create_directories(bin);
    EXPECT_EQ(choose_resource_root(bin, "../share/warvel"), bin);  // the build tree: nothing unpacked
    EXPECT_EQ(choose_resource_root(bin, ""), bin);                 // Windows: beside the program
    fs::create_directories(dir / "usr" / "share");
    std::ofstream(dir / "usr" / "share" / "warvel") << "not a folder";
    EXPECT_EQ(choose_resource_root(bin, "../share/warvel"), bin);
    fs::remove(dir / "usr" / "share" / "warvel");
    fs::create_directories(dir / "usr" / "share" / "warvel");
    EXPECT_EQ(choose_resource_root(bin, "../share/warvel"), dir / "usr" / "share" / "warvel");
}

TEST(Places, ResourcePathJoinsTheRoot) {
    EXPECT_EQ(resource_path("certs/server.crt"), places().resource_root / "certs" / "server.crt");
    EXPECT_EQ(places().config_path.filename(), "config.json");
    EXPECT_EQ(places().log_path.filename(), "client.log");
}

}  // namespace
}  // namespace wvl
