/*
 * Checks the choices a client makes around its start: the data folder, the command line, the Qt
 * platform, the log and the place of its resources. Most cases hand made-up inputs to a choosing
 * function and compare the answer, so they need no running client. The X server test is different:
 * it changes the environment of the whole test process and has to put it back. The log and
 * resource tests work on real files in temporary folders.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "app/session/launcher_args.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/platform/system.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

using test::read_bytes;
using test::TempDir;
namespace fs = std::filesystem;

// The first argument that is present wins, and only nullopt passes the choice on to the next. The
// first folder is used as it stands, while the second and the home folder get "Warvel" appended.
TEST(DataDir, RuleOrder) {
    const fs::path home = "/home/ana";
    EXPECT_EQ(choose_data_dir(fs::path("/x"), fs::path("/appdata"), home), fs::path("/x"));
    EXPECT_EQ(choose_data_dir(fs::path(""), fs::path("/appdata"), home), fs::path(""));  // empty is used as given
    EXPECT_EQ(choose_data_dir(std::nullopt, fs::path("/appdata"), home), fs::path("/appdata/Warvel"));
    // An empty path is still a present value, so home is not consulted; joining "Warvel" to it
    // gives the relative path "Warvel".
    EXPECT_EQ(choose_data_dir(std::nullopt, fs::path(""), home), fs::path("Warvel"));
    EXPECT_EQ(choose_data_dir(std::nullopt, std::nullopt, home), fs::path("/home/ana/Warvel"));
}

// The flag must come directly after the program name with one argument behind it. A missing
// folder, an extra argument or a swapped order gives an empty optional, just as an ordinary start
// does.
TEST(Launcher, SelfTestNeedsExactlyTwoArguments) {
    EXPECT_EQ(self_test_dir({"warvel", "--self-test", "out"}), "out");
    EXPECT_FALSE(self_test_dir({"warvel", "--self-test"}));
    EXPECT_FALSE(self_test_dir({"warvel", "--self-test", "out", "more"}));
    EXPECT_FALSE(self_test_dir({"warvel", "out", "--self-test"}));
    EXPECT_FALSE(self_test_dir({"warvel"}));
}

// The client places its own windows, which only X lets it do: a Wayland
// session with XWayland at hand starts on xcb, one without it starts on
// Wayland with a note in the log, and the user's own choice always wins.
TEST(Launcher, TheQtPlatformFollowsTheSessionAndTheUsersOwnChoice) {
    // The env values are, in order, the user's own plugin choice, the session type, the Wayland
    // display and whether an X server can be reached. An expected plugin of none means that no
    // platform is imposed; note is the expected desktop_places_windows.
    struct Row {
        const char* name;
        DisplayEnvironment env;
        std::optional<std::string> plugin;
        bool note;
    };
    const std::optional<std::string> none;
    // clang-format off
    const Row rows[] = {
        {"X11 session",                  {none, "x11", none, true},            none,  false},
        {"no session type, X only",      {none, none, none, true},             none,  false},
        {"Wayland with XWayland",        {none, "wayland", "wayland-0", true}, "xcb", false},
        {"Wayland display alone",        {none, none, "wayland-0", true},      "xcb", false},
        {"Wayland type alone",           {none, "wayland", none, true},        "xcb", false},
        {"Wayland without XWayland",     {none, "wayland", "wayland-0", false}, none, true},
        {"user asks for wayland",        {"wayland", "wayland", "wayland-0", true}, none, false},
        {"user asks for offscreen",      {"offscreen", "wayland", "wayland-0", false}, none, false},
        {"empty choice is no choice",    {"", "wayland", "wayland-0", true},   "xcb", false},
        {"empty Wayland display",        {none, "tty", "", true},              none,  false},
        {"no display at all",            {none, none, none, false},            none,  false},
    };
    // clang-format on
    for (const Row& row : rows) {
        const PlatformChoice choice = choose_qt_platform(row.env);
        EXPECT_EQ(choice.plugin, row.plugin) << row.name;
        EXPECT_EQ(choice.desktop_places_windows, row.note) << row.name;
    }
}

// DISPLAY counts as an X server only when it names one that is there.
TEST(Launcher, AnXServerIsReachableOnlyWhereItsSocketIs) {
    // An empty optional records that a variable was not set at all, which differs from being set
    // to an empty text.
    struct Saved {
        const char* name;
        std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        // The text is copied at once because a pointer from getenv may stop being valid when the
        // environment is changed below.
        saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    // The other variables are pinned so that DISPLAY is the only thing that differs between the
    // rows.
    wvl::platform::set_env("XDG_SESSION_TYPE", "wayland");
    wvl::platform::unset_env("QT_QPA_PLATFORM");
    wvl::platform::unset_env("WAYLAND_DISPLAY");
    struct Row {
        const char* display;
        bool reachable;
    };
    // Display 987 has no socket on any machine that runs the tests.
    for (const Row& row : {Row{":987", false}, Row{":987.0", false}, Row{"", false}, Row{"nonsense", false},
                           Row{":x", false}, Row{"remote.example:0", true}}) {
        wvl::platform::set_env("DISPLAY", row.display);
        // A display with a host name is expected to count as reachable without a local socket.
        // EXPECT rather than ASSERT also matters here: a failed row must not leave the test before
        // the environment is restored.
        EXPECT_EQ(display_environment().x_server_reachable, row.reachable) << row.display;
    }
    for (const Saved& s : saved) {
        if (s.value) wvl::platform::set_env(s.name, s.value->c_str());
        else wvl::platform::unset_env(s.name);
    }
}

TEST(Log, LineFormatAndContinuation) {
    TempDir dir;
    log_to(dir / "client.log", "OFFLINE: Ana");
    log_to(dir / "client.log", "Conexão perdida: linha 1\nlinha 2");
    std::string text = read_bytes(dir / "client.log");
    // Each entry ends the platform's way; the message keeps its own bytes.
    const std::string eol(platform::line_ending());
    // regex_match has to cover the whole text, so a stray byte or a third entry would fail. The
    // second line of the message carries no time stamp of its own.
    std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| OFFLINE: Ana)" + eol +
                    R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| Conexão perdida: linha 1\nlinha 2)" + eol);
    EXPECT_TRUE(std::regex_match(text, form)) << text;
}

// A log that can't be opened must not disturb its caller, whether the parent folder is missing or
// the path is itself a folder. The missing folder must not be created on the way either.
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
    // t is captured by value because the loop goes on changing it while the threads run; file is
    // shared by reference and outlives them through the join.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i)
                log_to(file, "LAG: jogador" + std::to_string(t) + " " + std::string(300, 'x'));
        });
    for (auto& t : threads) t.join();
    // The file is read only after every thread has been joined, so the count is final: 4 threads
    // with 200 lines each make 800. The 300 x's give two mixed entries plenty of room to show.
    std::istringstream lines(read_bytes(file));
    std::string line;
    int count = 0;
    const std::string cr = platform::line_ending() == "\r\n" ? "\r" : "";  // getline keeps it
    std::regex form(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \| LAG: jogador[0-3] x{300})" + cr);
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
    // A plain file of the right name is not enough; only a folder turns the choice away from bin.
    std::ofstream(dir / "usr" / "share" / "warvel") << "not a folder";
    EXPECT_EQ(choose_resource_root(bin, "../share/warvel"), bin);
    fs::remove(dir / "usr" / "share" / "warvel");
    fs::create_directories(dir / "usr" / "share" / "warvel");
    // Paths compare by their text, so the result must have its ".." resolved:
    // "usr/bin/../share/warvel" would not equal the expected path.
    EXPECT_EQ(choose_resource_root(bin, "../share/warvel"), dir / "usr" / "share" / "warvel");
}

TEST(Places, ResourcePathJoinsTheRoot) {
    EXPECT_EQ(resource_path("certs/server.crt"), places().resource_root / "certs" / "server.crt");
    EXPECT_EQ(places().config_path.filename(), "config.json");
    EXPECT_EQ(places().log_path.filename(), "client.log");
}

}  // namespace
}  // namespace wvl
