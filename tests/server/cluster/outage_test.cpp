// Redis or PostgreSQL restarted under a party spread over two nodes: the
// players stay connected, news crosses again, and what the database holds
// (a member who left meanwhile) is what every node shows.

#include <gtest/gtest.h>

#include <thread>

#include "server/store.h"
#include "tests/server/bus/redis_fixture.h"
#include "tests/server/cluster/cluster_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;

using OutageTest = ClusterTest;

const Figures SLOW{420, 400, 30, 0.0};

// Ana on one node, Bia and Caio on the other. Redis goes away, Caio leaves
// (a change PostgreSQL holds, which no node can publish), Redis comes back:
// Ana's node shows the party without Caio, then Bia's lag reaches Ana.
// Away briefly, as a restart is, and past the nodes' 3 s leases, which then
// lapse by their own clocks while every node is alive.
class RedisOutageTest : public ClusterTest, public ::testing::WithParamInterface<std::chrono::milliseconds> {};

INSTANTIATE_TEST_SUITE_P(Away, RedisOutageTest, ::testing::Values(300ms, 4500ms),
                         [](const auto& info) { return std::to_string(info.param.count()) + "ms"; });

TEST_P(RedisOutageTest, NewsResumesAndNothingTheDatabaseHoldsIsLost) {
    const auto nodes = start_nodes(2);
    ASSERT_FALSE(HasFailure());
    form_party({ANA, BIA, CAIO}, {nodes[0], nodes[1], nodes[1]});
    ASSERT_FALSE(HasFailure());
    LineClient &ana = player(ANA), &bia = player(BIA), &caio = player(CAIO);
    const auto since = Clock::now();
    RedisServer& redis = *ClusterServices::get().redis;
    redis.stop();
    caio.leave();
    // The leave is in the books before Redis is back: no node could publish it.
    const auto books = store::open_source(ClusterServices::get().database);
    const auto seats = [&] {
        return books->connect()
            ->query("SELECT count(*) FROM party_seats WHERE party_id = $1", {ana.party_id()})
            .integer(0, 0);
    };
    for (const auto deadline = Clock::now() + 10s; seats() != 2 && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(seats(), 2);
    std::this_thread::sleep_for(GetParam());
    redis.start();

    for (LineClient* p : {&ana, &bia})
        EXPECT_TRUE(p->wait_roster([&](const Json& r) {
            return roster_all_online(r, {"Ana", "Bia"});
        })) << p->name()
            << ": " << p->last_roster().dump();
    const auto resumed = Clock::now();
    bia.set_figures(SLOW);
    everyone_hears({&ana}, "player_lagging Bia", resumed);
    ana.set_figures(SLOW);
    everyone_hears({&bia}, "player_lagging Ana", resumed);
    std::this_thread::sleep_for(1s);
    // Nobody was dropped, nobody announced gone, no piece of news twice.
    EXPECT_FALSE(ana.closed());
    EXPECT_FALSE(bia.closed());
    EXPECT_EQ(ana.connections(), 1);
    EXPECT_EQ(bia.connections(), 1);
    EXPECT_LE(times_heard(ana, "player_left Caio", since), 1u);
    for (LineClient* p : {&ana, &bia}) {
        EXPECT_EQ(times_heard(*p, "player_disconnected Ana", since) + times_heard(*p, "player_disconnected Bia", since),
                  0u)
            << p->name();
        EXPECT_EQ(times_heard(*p, "player_lagging Ana", since) + times_heard(*p, "player_lagging Bia", since), 1u)
            << p->name();
    }
    for (Node* node : nodes) EXPECT_EQ(node->count_in_log("cluster: lease lapsed"), 0u) << node->name();
}

// PostgreSQL stopped and started again under a party on two nodes: the
// rosters go on meanwhile, and afterwards a new member joins on each node
// and a member's leaving reaches everyone once.
TEST_F(OutageTest, AfterAPostgresRestartPartiesGoOnOnEveryNode) {
    const auto nodes = start_nodes(2);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA}, {nodes[0], nodes[1]});
    ASSERT_FALSE(HasFailure());
    LineClient &ana = player(ANA), &bia = player(BIA), &caio = player(CAIO), &duda = player(DUDA);
    stop_postgres();
    const auto down = Clock::now();
    // Heartbeats and rosters need no database.
    for (LineClient* p : {&ana, &bia})
        EXPECT_TRUE(p->wait([&](const std::vector<Received>& lines) {
            int rosters = 0;
            for (const auto& line : lines)
                rosters += line.at > down && line.message.value("type", "") == "roster" &&
                           roster_all_online(line.message, {"Ana", "Bia"});
            return rosters >= 3;
        })) << p->name()
            << ": " << p->last_roster().dump();
    start_postgres();

    // A node may refuse for a moment while its connections come back; a
    // client tries again, as the real one does.
    auto join = [&](LineClient& p, Node& node) {
        return eventually(
            [&] {
                if (p.sign_in(node.port(), LineClient::Connect().into(join_request(code))).value("type", "") == "ready")
                    return true;
                std::this_thread::sleep_for(500ms);
                return false;
            },
            20s);
    };
    EXPECT_TRUE(join(caio, *nodes[0]));
    EXPECT_TRUE(join(duda, *nodes[1]));
    const auto four = names({ANA, BIA, CAIO, DUDA});
    for (int n : {ANA, BIA, CAIO, DUDA})
        EXPECT_TRUE(player(n).wait_roster([&](const Json& r) { return roster_all_online(r, four); }))
            << PLAYERS[n] << ": " << player(n).last_roster().dump();
    const auto left = Clock::now();
    bia.leave();
    everyone_hears({&ana, &caio, &duda}, "player_left Bia", left);
    std::this_thread::sleep_for(1s);
    for (LineClient* p : {&ana, &caio, &duda}) EXPECT_EQ(times_heard(*p, "player_left Bia", left), 1u) << p->name();
    EXPECT_EQ(ana.connections(), 1);
    EXPECT_FALSE(ana.closed());
}

}  // namespace
}  // namespace wvl::test
