#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/json_writer.h"
#include "tests/server/store_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace wvl::admin {
namespace {

// Reads from the terminal's master side until `wanted` shows up or the
// child closes it; gives up after a generous deadline.
std::string read_until(int master, const std::string& wanted, std::string& seen) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen.find(wanted) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd fd{master, POLLIN, 0};
        if (::poll(&fd, 1, 200) <= 0) continue;
        char buffer[512];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the child has gone
        seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen;
}

// An operator types the password at a real terminal: it is asked for, and
// what is typed never appears on the screen.
TEST(AdminTerminal, PromptsWithoutEcho) {
    test::TempDir dir;
    const std::string db = (dir.path() / "accounts.db").string();
    const std::string password = "segredo-digitado-77";
    const std::string admin = (test::program_dir() / "warvel-admin").string();
    int master = -1;
    const pid_t child = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(admin.c_str(), "warvel-admin", "--db", db.c_str(), "create", "operador@exemplo.com", nullptr);
        ::_exit(127);
    }
    std::string screen;
    read_until(master, "Senha: ", screen);
    ASSERT_NE(screen.find("Senha: "), std::string::npos) << screen;
    const std::string typed = password + "\n";
    ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    read_until(master, "\"max_sessions\":1}", screen);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    EXPECT_NE(screen.find("\"email\":\"operador@exemplo.com\""), std::string::npos) << screen;
    EXPECT_EQ(screen.find(password), std::string::npos) << screen;
}

// The installed command, fed through a pipe as an operator's script would.
TEST(AdminCommand, ReadsPasswordFromPipeAndNeverEchoesIt) {
    test::TempDir dir;
    const std::string password = "senha-do-operador-42";
    const auto db = dir.path() / "accounts.db";
    const auto out = dir.path() / "out.txt";
    const auto err = dir.path() / "err.txt";
    const std::string command = "printf '%s\\n' '" + password + "' | '" +
                                (test::program_dir() / "warvel-admin").string() + "' --db '" + db.string() +
                                "' create operador@exemplo.com >'" + out.string() + "' 2>'" + err.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto slurp = [](const std::filesystem::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(Json::parse(slurp(out))["email"], "operador@exemplo.com");
    EXPECT_EQ(slurp(err), "");
    EXPECT_EQ(slurp(out).find(password), std::string::npos);
    EXPECT_EQ(test::query(db, "SELECT count(*) FROM accounts WHERE password_hash LIKE 'pbkdf2_sha256$600000$%'"),
              std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace wvl::admin
