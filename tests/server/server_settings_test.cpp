/*
 * Checks which ports, update directory and update address the public server may start with. A
 * helper turns the outcome of validate_server into its message, or an empty string, so the tests
 * can tell which check refused. The first table uses plain paths and addresses, while the later
 * tests build real symbolic links in a temporary directory to see how paths are resolved. The last
 * test calls the path comparison directly, with links on either side.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/settings.h"
#include "core/validation_error.h"
#include "server/server_settings.h"
#include "tests/server/store_fixture.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// These are compared in full, so a case fails if the right settings are refused for the wrong
// reason.
const std::string PORTS = "O servidor público requer portas 8765/8766.";
const std::string DEV = "O servidor público não pode usar arquivos do DEV.";
const std::string CHANNEL = "Endereço de atualizações fora do canal público.";

std::string good_url() { return "https://" + std::string(DEFAULT_SERVER) + ":8766/updates/"; }

// The message validate_server raises, or "" when it accepts.
std::string refusal(int port, int update_port, const fs::path& dir, const std::string& url) {
    // Only ValidationError becomes text. Another exception type escapes and fails the test instead
    // of passing for a refusal.
    try {
        validate_server(port, update_port, dir, url);
        return "";
    } catch (const ValidationError& e) {
        return e.what();
    }
}

// An empty message means the settings must be accepted.
struct Case {
    std::string name;
    int port;
    int update_port;
    std::string dir;
    std::string url;
    std::string message;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

class ValidateServer : public ::testing::TestWithParam<Case> {};

// The case other_update_port is wrong in its port, directory and address at once and expects
// PORTS, which fixes the port check as the first. Dots are resolved before the directory is
// judged: "/opt/./other/../warvel-dev/x" becomes "/opt/warvel-dev/x" and is refused, while
// "/opt/warvel-dev/../warvel/updates" becomes "/opt/warvel/updates" and passes.
TEST_P(ValidateServer, ChecksInOrder) {
    const auto& c = GetParam();
    EXPECT_EQ(refusal(c.port, c.update_port, c.dir, c.url), c.message);
}

const std::string SERVER(DEFAULT_SERVER);

// An address must name port 8766 itself, so a missing or empty port is refused. In
// host_in_user_info everything before the "@" is user information, which makes evil.example the
// real host although the text begins with the right one. The scheme may be in capitals, and path,
// query and fragment are free.
INSTANTIATE_TEST_SUITE_P(
    Settings, ValidateServer,
    ::testing::Values(Case{"accepted", 8765, 8766, "/srv/warvel/updates", good_url(), ""},
                      Case{"ports_swapped", 8766, 8765, "/srv/warvel/updates", good_url(), PORTS},
                      Case{"other_update_port", 8765, 8767, "/opt/warvel-dev", "http://x", PORTS},
                      Case{"other_port", 80, 8766, "/srv/warvel/updates", good_url(), PORTS},
                      Case{"dev_tree", 8765, 8766, "/opt/warvel-dev", good_url(), DEV},
                      Case{"dev_tree_slash", 8765, 8766, "/opt/warvel-dev/", good_url(), DEV},
                      Case{"below_dev_tree", 8765, 8766, "/opt/warvel-dev/build/updates", good_url(), DEV},
                      Case{"dotted_into_dev_tree", 8765, 8766, "/opt/./other/../warvel-dev/x", good_url(), DEV},
                      Case{"dotted_out_of_dev_tree", 8765, 8766, "/opt/warvel-dev/../warvel/updates", good_url(), ""},
                      Case{"sibling_with_same_prefix", 8765, 8766, "/opt/warvel-dev2/updates", good_url(), ""},
                      Case{"no_port", 8765, 8766, "/srv/u", "https://" + SERVER + "/updates", CHANNEL},
                      Case{"empty_port", 8765, 8766, "/srv/u", "https://" + SERVER + ":/updates", CHANNEL},
                      Case{"plain_http", 8765, 8766, "/srv/u", "http://" + SERVER + ":8766/", CHANNEL},
                      Case{"host_name", 8765, 8766, "/srv/u", "https://updates.example.com:8766/", CHANNEL},
                      Case{"user_info", 8765, 8766, "/srv/u", "https://admin:segredo@" + SERVER + ":8766/", CHANNEL},
                      Case{"empty_user_info", 8765, 8766, "/srv/u", "https://@" + SERVER + ":8766/", CHANNEL},
                      Case{"host_in_user_info", 8765, 8766, "/srv/u", "https://" + SERVER + ":8766@evil.example:8766/",
                           CHANNEL},
                      Case{"not_a_url", 8765, 8766, "/srv/u", "canal publico", CHANNEL},
                      Case{"capital_scheme", 8765, 8766, "/srv/u", "HTTPS://" + SERVER + ":8766/x?y#z", ""},
                      Case{"other_port_in_url", 8765, 8766, "/srv/u", "https://" + SERVER + ":443/", CHANNEL}),
    [](const auto& info) { return info.param.name; });

// An unreadable port must be reported by the address reader, with the port quoted, and not be
// folded into the general channel message.
TEST(ValidateServerUrl, BadPortFailsWithTheReadersOwnMessage) {
    for (const std::string port : {"99999", "87x6", "-1", "123456"}) {
        const std::string message = refusal(8765, 8766, "/srv/u", "https://" + SERVER + ":" + port + "/");
        EXPECT_NE(message, "") << port;
        EXPECT_NE(message, CHANNEL) << port;
        EXPECT_NE(message.find(port), std::string::npos) << message;
    }
    // The highest valid port still reads, so 99999 above is refused for its range and not for
    // having five digits.
    EXPECT_EQ(split_base_url("https://" + SERVER + ":65535/").port, 65535);
    // The brackets are dropped from the host, and the colons inside them are not taken for the
    // port separator.
    EXPECT_EQ(split_base_url("https://[::1]:8766/").host, "::1");
}

// Wine, and Windows without developer mode, make no symbolic links.
bool makes_symbolic_links(const fs::path& dir) {
    // The error_code overload reports failure without throwing. A successful probe leaves
    // "probe-link" behind in dir, so callers must use other names.
    std::error_code error;
    fs::create_directory_symlink(dir, dir / "probe-link", error);
    return !error;
}

TEST(ValidateServerTree, SymbolicLinksIntoTheDeveloperTreeAreFollowed) {
    TempDir dir;
    if (!makes_symbolic_links(dir.path())) GTEST_SKIP() << "no symbolic links on this system";
    // The developer tree need not exist here: a link to it is followed all the same.
    fs::create_directory_symlink(DEVELOPER_TREE, dir.path() / "to-dev");
    fs::create_directory_symlink("/opt/warvel-dev/release", dir.path() / "to-release");
    // A relative target is resolved from the link's own directory, so this takes two hops to reach
    // the developer tree.
    fs::create_directory_symlink("to-dev", dir.path() / "chained");
    EXPECT_EQ(refusal(8765, 8766, dir.path() / "to-dev", good_url()), DEV);
    EXPECT_EQ(refusal(8765, 8766, dir.path() / "to-release" / "updates", good_url()), DEV);
    EXPECT_EQ(refusal(8765, 8766, dir.path() / "chained" / "x", good_url()), DEV);
    // Whether ".." is applied before or after following the link, the result lies outside the
    // developer tree.
    EXPECT_EQ(refusal(8765, 8766, dir.path() / "to-dev" / ".." / "warvel", good_url()), "");
    EXPECT_EQ(refusal(8765, 8766, dir.path() / "updates", good_url()), "");
}

TEST(ValidateServerTree, ComparesWholeComponentsOfResolvedPaths) {
    TempDir dir;
    if (!makes_symbolic_links(dir.path())) GTEST_SKIP() << "no symbolic links on this system";
    const fs::path tree = dir.path() / "real-tree";
    fs::create_directories(tree / "sub");
    fs::create_directories(dir.path() / "real-tree2");
    fs::create_directory_symlink(tree, dir.path() / "alias");
    // Despite its name this is no loop: it leads to alias, which leads to the real tree.
    fs::create_directory_symlink(dir.path() / "alias", dir.path() / "loop-a");
    // Both arguments are resolved, and a tree counts as within itself.
    EXPECT_TRUE(is_within_tree(tree, dir.path() / "alias"));
    // The last component does not exist; the part that does is still resolved.
    EXPECT_TRUE(is_within_tree(dir.path() / "alias" / "sub" / "new", tree));
    EXPECT_TRUE(is_within_tree(dir.path() / "loop-a" / "sub", dir.path() / "alias"));
    // The two names share their first characters, but "real-tree2" is a different component.
    EXPECT_FALSE(is_within_tree(dir.path() / "real-tree2", tree));
    EXPECT_FALSE(is_within_tree(dir.path(), tree));
    // A link cycle ends resolution instead of looping.
    fs::create_directory_symlink(dir.path() / "cycle-b", dir.path() / "cycle-a");
    fs::create_directory_symlink(dir.path() / "cycle-a", dir.path() / "cycle-b");
    // The answer must be a plain false, neither an exception nor a hang.
    EXPECT_FALSE(is_within_tree(dir.path() / "cycle-a" / "x", tree));
}

}  // namespace
}  // namespace wvl
