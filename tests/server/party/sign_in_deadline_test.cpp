// The time limits around a sign-in: what counts against the first line's
// deadline and when the silence after it starts.

#include <gtest/gtest.h>

#include "server/sqlite.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;
using SignInDeadlineTest = ServerFixture;

TEST_F(SignInDeadlineTest, TheSilenceAfterASlowSignInCountsFromReady) {
    _options.limits.silence = 1000ms;
    _options.limits.watch_period = 50ms;
    _options.sign_in_wait = 8000ms;
    start_server();
    // The password check waits 1.5 s on the database's write lock.
    std::optional<sqlite::Database> holder(std::in_place, _dir / "accounts.db");
    holder->exec("BEGIN IMMEDIATE");
    RawClient bia(port());
    ASSERT_TRUE(bia.connect());
    bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, LOBBY));
    std::this_thread::sleep_for(1500ms);
    holder->exec("COMMIT");
    holder.reset();
    ASSERT_EQ(bia.read()["type"], "ready");
    // Well within the silence limit after `ready`, though not after `auth`.
    std::this_thread::sleep_for(300ms);
    bia.send(Json{{"type", "heartbeat"}, {"seq", 1}});
    EXPECT_EQ(bia.read_type("pong", 2s)["seq"], 1);
    for (const auto& line : server_log()) EXPECT_EQ(line.find("silent for too long"), std::string::npos) << line;
}

TEST_F(SignInDeadlineTest, TheWaitForTheFirstLinesCheckCountsAgainstTheDeadline) {
    _options.limits.first_line = 1000ms;
    _options.limits.watch_period = 50ms;
    start_server();
    // Nothing reads the database while the test holds it alone: each first
    // line's check waits there for the store's 5 s.
    std::optional<sqlite::Database> holder(std::in_place, _dir / "accounts.db");
    holder->exec("PRAGMA locking_mode = EXCLUSIVE");
    holder->exec("BEGIN EXCLUSIVE");
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const char* login : {ANA_LOGIN, BIA_LOGIN}) {
        clients.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(clients.back()->connect());
        clients.back()->send(RawClient::auth("Zed", login, "senha-qualquer-1", LOBBY));
    }
    // Both are closed at their deadline, the second while it still waits
    // behind the first for the one preparing worker.
    for (auto& client : clients) EXPECT_TRUE(client->wait_closed(3s));
    holder->exec("COMMIT");
    holder.reset();
    EXPECT_TRUE(logged("closed: no sign-in in time"));
}

}  // namespace
}  // namespace wvl::test
