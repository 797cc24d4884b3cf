// Whole runs of `warvel --self-test DIR` on the offscreen platform: the
// shipped build must pass, and a release folder with a file missing must fail
// with that file's message and the report must say so.
#include <QImage>

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Every image a complete run leaves in the report folder. The failure tests walk the same list to
// prove which ones are absent, so a new screenshot has to be added here.
const char* const SCREENSHOTS[] = {"hud-icon.png", "icon-64.png", "icon-96.png",   "icon-128.png",    "hud-compact.png",
                                   "login.png",    "lobby.png",   "connected.png", "create-party.png"};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string rather than an
// error, and self_test relies on that to recognise a run that wrote no report.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path warvel_exe() { return test::program_dir() / "warvel"; }

// The commands below go through a shell, and the single quotes keep a path with spaces together as
// one word.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

struct RunResult {
    // Stays at -1 when the program did not exit by itself, for example when a signal ended it, so
    // it cannot be mistaken for a real exit code.
    int exit_code = -1;
    std::string report_bytes;
    Json report;
};

// Runs the program with a clean environment for what the check reads, and a
// user data folder that the run must leave alone.
RunResult self_test(const fs::path& program, const fs::path& report_dir, const fs::path& user_data) {
    // The log goes beside the user data folder and not into it, because a test later requires that
    // folder to be empty. Error output is sent to the same log, which the tests print when no
    // report appears.
    const std::string command =
        "env -u WVL_TLS_CA -u WINDIR QT_QPA_PLATFORM=offscreen WVL_DATA_DIR=" + quoted(user_data) + " " +
        quoted(program) + " --self-test " + quoted(report_dir) + " >" + quoted(user_data.parent_path() / "run.log") +
        " 2>&1";
    RunResult run;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not the exit code: a program that exits with 1 usually
    // gives 256 here, and WEXITSTATUS turns that back into 1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.report_bytes = read_file(report_dir / "result.json");
    // Parsing empty text would throw and hide the real cause. The report stays null instead, and
    // callers assert on report_bytes before they look into it.
    if (!run.report_bytes.empty()) run.report = Json::parse(run.report_bytes);
    return run;
}

// Keys come back in the iteration order of the object, so comparing with a fixed list checks the
// order of the report entries as well as their names.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

bool ascii_only(const std::string& bytes) {
    // The loop variable has to be unsigned: where char is signed, bytes from 0x80 up would be
    // negative and would never exceed 0x7f.
    for (unsigned char c : bytes)
        if (c > 0x7f) return false;
    return true;
}

// In self-check mode the data folder is the report's "data" folder, whatever
// WVL_DATA_DIR said before start.
TEST(Launcher, SelfTestPointsTheDataFolderIntoTheReport) {
    TempDir dir;
    // This folder is deliberately not created, so its mere existence after the run would show that
    // the variable from the environment was used.
    const fs::path elsewhere = dir / "elsewhere";
    const fs::path report = dir / "nested";
    const std::string command = "WVL_DATA_DIR=" + quoted(elsewhere) + " QT_QPA_PLATFORM=offscreen " +
                                quoted(warvel_exe()) + " --self-test " + quoted(report / "report") + " >/dev/null 2>&1";
    std::system(command.c_str());
    EXPECT_TRUE(fs::is_directory(report / "report" / "data"));
    EXPECT_FALSE(fs::exists(elsewhere));
}

TEST(SelfTestRun, ShippedBuildPassesWithEveryScreenshotAndLeavesTheUserDataAlone) {
    TempDir temp;
    const fs::path report_dir = temp.path() / "report" / "nested";  // created by the launcher
    const fs::path user_data = temp.path() / "user-data";
    fs::create_directories(user_data);

    const RunResult run = self_test(warvel_exe(), report_dir, user_data);
    // Without a report the remaining checks mean nothing, so the test stops here and shows the
    // program's log.
    ASSERT_FALSE(run.report_bytes.empty()) << read_file(temp.path() / "run.log");
    EXPECT_EQ(run.exit_code, 0) << run.report_bytes;
    EXPECT_TRUE(ascii_only(run.report_bytes));
    // The exact list also proves that a passing report has no error entry.
    EXPECT_EQ(keys_of(run.report),
              (std::vector<std::string>{"version", "frozen", "checks", "bundled_fonts", "server_protocol",
                                        "event_loop_exited", "network_stopped", "passed"}));
    EXPECT_EQ(run.report["version"], "6.5.1");
    EXPECT_EQ(run.report["frozen"], false);  // a development build
    EXPECT_EQ(run.report["bundled_fonts"],
              Json::parse(R"({"CinzelDecorative-Bold.ttf": ["Cinzel Decorative"], "Cinzel[wght].ttf": ["Cinzel"]})"));
    EXPECT_EQ(run.report["server_protocol"], 2);
    EXPECT_EQ(run.report["network_stopped"], true);
    EXPECT_EQ(run.report["passed"], true);

    for (const char* name : SCREENSHOTS) {
        // Loading the image checks more than its presence: an empty or damaged file gives a null
        // QImage.
        QImage image(QString::fromStdString((report_dir / name).string()));
        EXPECT_FALSE(image.isNull()) << name;
    }
    for (int size : {64, 96, 128}) {
        QImage icon(QString::fromStdString((report_dir / ("icon-" + std::to_string(size) + ".png")).string()));
        // The number in the file name is the edge length in pixels, so icon-96.png must measure 96
        // by 96.
        EXPECT_EQ(icon.size(), QSize(size, size));
    }

    // The run's own data folder ends with the test party, and holds no secret.
    const Json config = Json::parse(read_file(report_dir / "data" / "config.json"));
    EXPECT_EQ(config["party"], Json::parse(R"({"action": "join", "code": "ABCD2345"})"));
    EXPECT_EQ(config["last_world"], "Auroria");
    EXPECT_EQ(config["last_hunt"], "DARKLIGHT");
    // The key itself must be absent, so an empty password would fail here as well.
    EXPECT_FALSE(config.contains("account_password"));
    EXPECT_TRUE(fs::is_empty(user_data));
}

// A copy of the release folder: the program with its resources beside it.
fs::path copy_release(const fs::path& target) {
    // Resources are taken from the folder of the built program. The target must be new, because
    // copy_file throws when the destination already exists.
    const fs::path bin = warvel_exe().parent_path();
    fs::create_directories(target);
    fs::copy_file(warvel_exe(), target / "warvel");
    fs::copy(bin / "assets", target / "assets", fs::copy_options::recursive);
    fs::copy(bin / "certs", target / "certs", fs::copy_options::recursive);
    fs::copy_file(bin / "warvel.ico", target / "warvel.ico");
    return target / "warvel";
}

// One release file to take away and what the run must then report. The name becomes part of the
// test name, so it may hold only letters and digits.
struct MissingFile {
    const char* name;
    const char* removed;
    const char* error;
    const char* error_as_written;          // the message's bytes in result.json
    std::vector<const char*> screenshots;  // taken before the failing step
};

// Lets the test framework print the removed path instead of the raw bytes of the struct; it is
// found because it sits in the same namespace as the type.
void PrintTo(const MissingFile& c, std::ostream* os) { *os << c.removed; }

class MissingResource : public ::testing::TestWithParam<MissingFile> {};

TEST_P(MissingResource, FailsWithItsMessageAndStopsBeforeLaterScreenshots) {
    const MissingFile& c = GetParam();
    TempDir temp;
    const fs::path program = copy_release(temp.path() / "release");
    // remove returns false when there was nothing to delete, so a row whose path no longer matches
    // the release fails here and not with a misleading later error.
    ASSERT_TRUE(fs::remove(temp.path() / "release" / c.removed));
    const fs::path report_dir = temp.path() / "report";
    const fs::path user_data = temp.path() / "user-data";
    fs::create_directories(user_data);

    const RunResult run = self_test(program, report_dir, user_data);
    ASSERT_FALSE(run.report_bytes.empty()) << read_file(temp.path() / "run.log");
    EXPECT_EQ(run.exit_code, 1);
    // A failed run has error in place of the results: checks, bundled_fonts and server_protocol do
    // not appear.
    EXPECT_EQ(keys_of(run.report), (std::vector<std::string>{"version", "frozen", "error", "event_loop_exited",
                                                             "network_stopped", "passed"}));
    EXPECT_EQ(run.report["error"], c.error);
    // The parsed value above looks the same whether or not letters were escaped, so the raw bytes
    // are searched for the escaped form.
    EXPECT_NE(run.report_bytes.find(c.error_as_written), std::string::npos) << run.report_bytes;
    EXPECT_TRUE(ascii_only(run.report_bytes));
    // Even a failed check must close down in order, with both the event loop and the network
    // ended.
    EXPECT_EQ(run.report["event_loop_exited"], true);
    EXPECT_EQ(run.report["network_stopped"], true);
    EXPECT_EQ(run.report["passed"], false);

    for (const char* name : SCREENSHOTS) {
        // The string_view makes the search compare text; two plain char pointers would be compared
        // by address.
        const bool expected =
            std::find(c.screenshots.begin(), c.screenshots.end(), std::string_view(name)) != c.screenshots.end();
        // Works in both directions: an expected image must exist, and one from a later step must
        // not.
        EXPECT_EQ(fs::exists(report_dir / name), expected) << name;
    }
}

// The images written before the certificate is needed, which are the first five of SCREENSHOTS.
const std::vector<const char*> HANDLE_SHOTS = {"hud-icon.png", "icon-64.png", "icon-96.png", "icon-128.png",
                                               "hud-compact.png"};

// The fonts, the licence and the ornament are missed before any image is taken, hence their empty
// lists. The certificate is missed only after the five handle images.
INSTANTIATE_TEST_SUITE_P(
    Release, MissingResource,
    ::testing::Values(
        MissingFile{"TitleFontLicence",
                    "assets/fonts/cinzel-OFL.txt",
                    "Licença de fonte ausente",
                    "\"Licen\\u00e7a de fonte ausente\"",
                    {}},
        MissingFile{"BrandFont",
                    "assets/fonts/CinzelDecorative-Bold.ttf",
                    "Fonte da marca ausente",
                    "\"Fonte da marca ausente\"",
                    {}},
        MissingFile{"Ornament", "assets/ornamento-canto.png", "Moldura ausente", "\"Moldura ausente\"", {}},
        MissingFile{"CaCertificate", "certs/server.crt",
                    "Certificado de conexão ausente. Reinstale o Warvel atualizado.",
                    "\"Certificado de conex\\u00e3o ausente. Reinstale o Warvel atualizado.\"", HANDLE_SHOTS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wvl
