/*
 * Runs the real server program as a child process and judges it from outside, by its standard
 * error and exit status. One test signs a client in over the network and stops the server with
 * SIGTERM; a table of bad settings then checks that each start is refused with its own message.
 * The child inherits the environment, so the fixture's certificate variables and the mode must be
 * set before it is launched.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/party_server/server_fixture.h"

namespace wvl::party::testing {
namespace {

// Runs warvel-server with the fixture's environment; standard error goes to a file.
struct ServerProcess {
    // Above zero only while there is a child still to reap.
    pid_t pid = -1;
    std::filesystem::path log;

    ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& log_file) : log(log_file) {
        pid = fork();
        if (pid == 0) {
            // Descriptor 2 stays open across execv, so the server's messages land in this file.
            FILE* err = std::freopen(log_file.c_str(), "w", stderr);
            (void)err;
            std::vector<char*> argv;
            std::string exe = WVL_SERVER_EXE;
            argv.push_back(exe.data());
            // execv wants writable char pointers ending in a null, so they point into this copy,
            // which lives until the program is replaced.
            std::vector<std::string> copy = args;
            for (auto& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and buffered output
            // inherited from the test program, and 127 differs from the 0 and 1 the tests expect.
            _exit(127);
        }
    }
    // Reads the whole file afresh on every call, because the child is still adding to it.
    std::string text() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool wait_text(const std::string& fragment) const {
        // 300 looks 50 ms apart, about 15 s in all.
        for (int i = 0; i < 300; ++i) {
            if (text().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The exit status, or -1 when it has not ended within 10 s.
    int wait_exit() {
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // Once reaped, the number may be given to another process, so it is forgotten here
                // and the destructor will not kill a stranger.
                pid = -1;
                // Death by a signal is reported as 128 plus its number: an unhandled SIGTERM would
                // give 143, not 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // A test that stops early on a failed assertion still leaves no server behind holding the
    // port.
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

using ServerExecutableTest = ServerFixture;

TEST_F(ServerExecutableTest, LocalServerSignsAClientInAndStopsOnSigterm) {
    const std::vector<std::string> args = {"--local", "--db", (dir_ / "accounts.db").string()};
    auto server_ptr = std::make_unique<ServerProcess>(args, dir_ / "server.log");
    // Another test program may hold the port for a while: start again until it is free.
    for (int attempt = 0; attempt < 60; ++attempt) {
        // Waits up to 10 s for either outcome, listening or port taken. If neither appears, the
        // loop below is left and the assertion after it reports the log.
        for (int i = 0; i < 200 && server_ptr->text().find("listening on") == std::string::npos &&
                        server_ptr->text().find("Address already in use") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (server_ptr->text().find("Address already in use") == std::string::npos) break;
        server_ptr->wait_exit();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A fresh log per attempt, so the last attempt's text is never read as this one's.
        server_ptr = std::make_unique<ServerProcess>(args, dir_ / ("server-" + std::to_string(attempt) + ".log"));
    }
    ServerProcess& server = *server_ptr;
    ASSERT_TRUE(server.wait_text("listening on 127.0.0.1:8765 (accounts, TLS)")) << server.text();
    EXPECT_NE(server.text().find("local mode: public checks skipped"), std::string::npos);
    EXPECT_NE(server.text().find("file limit"), std::string::npos);

    ClientRun ana("Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    ana.stop();
    // Waits until the departure is logged, so the signal does not race with the client's leaving.
    ASSERT_TRUE(server.wait_text("left"));
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    const std::string log = server.text();
    EXPECT_NE(log.find("signed in as ana@example.com"), std::string::npos) << log;
    EXPECT_EQ(log.find(ANA_PASSWORD), std::string::npos);
}

struct StartCase {
    const char* name;
    std::vector<std::string> args;
    const char* mode;
    std::string message;
};

// The fixture brings the folder and certificate variables, the parameter brings one row of the
// table.
class ServerRefusesToStartTest : public ServerFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ServerRefusesToStartTest, NamesTheReasonAndExits) {
    std::vector<std::string> args = GetParam().args;
    // An argument that is exactly DIR becomes this test's own folder, which is not known when the
    // table is built.
    for (auto& a : args)
        if (a == "DIR") a = dir_.string();
    setenv("WVL_AUTH_MODE", GetParam().mode, 1);
    // Cleared so that a secret in the developer's shell cannot satisfy the row that expects it to
    // be missing.
    unsetenv("WVL_ROOM_SECRET");
    ServerProcess server(args, dir_ / "server.log");
    EXPECT_EQ(server.wait_exit(), 1);
    unsetenv("WVL_AUTH_MODE");
    EXPECT_NE(server.text().find("refusing to start: " + GetParam().message), std::string::npos) << server.text();
}

// The first field becomes part of the test's name, so it must be unique and free of spaces. The
// last row differs from a valid mode only by its capital A, which shows that the mode is compared
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerRefusesToStartTest,
    ::testing::Values(
        StartCase{"public_without_update_channel", {"--db", "DIR/a.db"}, "accounts", "O servidor público requer --update-dir e --update-base."},
        StartCase{"public_with_foreign_update_address",
                  {"--update-dir", "DIR", "--update-base", "http://127.0.0.1:8766/"},
                  "accounts",
                  "Endereço de atualizações fora do canal público."},
        StartCase{"public_on_another_port",
                  {"--listen", "127.0.0.1:9000", "--update-dir", "DIR", "--update-base", "https://127.0.0.1:8766/"},
                  "accounts",
                  "O servidor público requer portas 8765/8766."},
        StartCase{"public_with_developer_files",
                  {"--update-dir", "/opt/warvel-dev/updates", "--update-base", "https://127.0.0.1:8766/"},
                  "accounts",
                  "O servidor público não pode usar arquivos do DEV."},
        StartCase{"legacy_off_loopback",
                  {"--listen", "0.0.0.0", "--update-dir", "DIR", "--update-base", "https://127.0.0.1:8766/"},
                  "legacy",
                  "O modo legacy (TCP sem TLS) só escuta em endereço local (127.0.0.1)."},
        StartCase{"legacy_without_secret", {"--local"}, "legacy", "O modo legacy exige WVL_ROOM_SECRET."},
        StartCase{"unknown_mode", {"--local"}, "Accounts", "WVL_AUTH_MODE deve ser legacy ou accounts."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wvl::party::testing
