// The party server's end: what a shutdown lets finish and what it stops.

#include <gtest/gtest.h>

#include "server/sqlite.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;
using ServerShutdownTest = ServerFixture;

TEST_F(ServerShutdownTest, ASignInThatEndsDuringTheLingerSeatsNoOne) {
    _options.limits.linger = 5s;
    _options.shutdown_limit = 5s;
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const std::string code = ana.party()["code"];

    // Bia's password check waits on the database's write lock, which the
    // test holds until the shutdown has begun.
    std::optional<sqlite::Database> holder(std::in_place, _dir / "accounts.db");
    holder->exec("BEGIN IMMEDIATE");
    RawClient bia(port());
    ASSERT_TRUE(bia.connect());
    bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}}));
    std::this_thread::sleep_for(300ms);
    _server->shutdown();
    ASSERT_TRUE(logged("shutting down"));
    holder->exec("COMMIT");
    holder.reset();

    // The check ends well within the linger; the connection is closing by then.
    EXPECT_TRUE(bia.wait_closed(8s));
    std::this_thread::sleep_for(200ms);
    for (const auto& line : server_log()) {
        EXPECT_EQ(line.find("\"Bia\""), std::string::npos) << line;
        EXPECT_EQ(line.find("resume token"), std::string::npos) << line;
    }
    EXPECT_EQ(EventLog::matching(ana.events.all(), "player_joined"), 0u);
}

}  // namespace
}  // namespace wvl::test
