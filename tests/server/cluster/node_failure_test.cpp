// A node killed or frozen mid-party: one survivor takes its seats over once
// its lease lapses, its players come back elsewhere by resume token, and
// their mates hear of it only when they stay away past the quiet window.

#include <gtest/gtest.h>

#include <thread>

#include "tests/server/bus/redis_fixture.h"
#include "tests/server/cluster/cluster_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;

using NodeFailureTest = ClusterTest;

// The survivors that logged taking the holder's seats over.
std::size_t takeovers(const std::vector<Node*>& survivors, const std::string& holder) {
    std::size_t count = 0;
    for (Node* node : survivors) count += node->count_in_log("cluster: took over " + holder + ":");
    return count;
}

bool wait_takeover(const std::vector<Node*>& survivors, const std::string& holder) {
    return eventually([&] { return takeovers(survivors, holder) > 0; }, 15s);
}

// Ana and Bia on two survivors; Caio, Duda and Enzo on the node that is
// killed, with a quiet window of three seconds. Caio is back on another
// node at once, Enzo right after the takeover, both within the window, and
// nobody hears of them; Duda stays away past it, and each mate, wherever it
// sits, hears once that Duda went and once that Duda is back.
TEST_F(NodeFailureTest, AKilledNodesPlayersAreAnnouncedOnlyWhenAwayPastTheQuietWindow) {
    const auto nodes = start_nodes(3, {"--restart-quiet", "3"});
    ASSERT_FALSE(HasFailure());
    const std::string code =
        form_party({ANA, BIA, CAIO, DUDA, ENZO}, {nodes[0], nodes[1], nodes[2], nodes[2], nodes[2]});
    ASSERT_FALSE(HasFailure());
    const std::string dead = nodes[2]->holder();
    const auto since = Clock::now();
    nodes[2]->kill9();
    LineClient &ana = player(ANA), &bia = player(BIA), &caio = player(CAIO), &duda = player(DUDA), &enzo = player(ENZO);
    for (LineClient* p : {&caio, &duda, &enzo}) p->drop();
    auto back = [&](LineClient& p, Node& node) {
        return p.sign_in(node.port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", "");
    };
    EXPECT_EQ(back(caio, *nodes[0]), "ready");
    const std::vector<Node*> survivors{nodes[0], nodes[1]};
    ASSERT_TRUE(wait_takeover(survivors, dead)) << "no survivor took " << dead << " over";
    EXPECT_EQ(back(enzo, *nodes[1]), "ready");
    everyone_hears({&ana, &bia, &caio, &enzo}, "player_disconnected Duda", since);
    EXPECT_EQ(back(duda, *nodes[1]), "ready");
    everyone_hears({&ana, &bia, &caio, &enzo}, "player_reconnected Duda", since);
    const auto five = names({ANA, BIA, CAIO, DUDA, ENZO});
    for (int n : {ANA, BIA, CAIO, DUDA, ENZO})
        EXPECT_TRUE(player(n).wait_roster([&](const Json& r) { return roster_all_online(r, five); }))
            << PLAYERS[n] << ": " << player(n).last_roster().dump();
    // A second survivor's announcement, or a copy, would come within this.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(takeovers(survivors, dead), 1u);
    for (LineClient* p : {&ana, &bia, &caio, &enzo})
        EXPECT_EQ(news_of(p->lines(), p->name(), since),
                  (std::vector<std::string>{"player_disconnected Duda", "player_reconnected Duda"}))
            << p->name();
}

// A node frozen past its lease (SIGSTOP), then continued: the others take
// its seats over, Caio moves on meanwhile, and the node, once it runs
// again, closes Duda's connection instead of serving it; it serves again
// as a new incarnation, Duda comes back to it, and the party is whole on
// every node.
TEST_F(NodeFailureTest, ANodeStoppedPastItsLeaseClosesItsClientsWhenItContinues) {
    const auto nodes = start_nodes(3);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA, CAIO, DUDA}, {nodes[0], nodes[1], nodes[2], nodes[2]});
    ASSERT_FALSE(HasFailure());
    Node& frozen = *nodes[2];
    const std::string holder = frozen.holder();
    const auto since = Clock::now();
    frozen.pause();
    ASSERT_TRUE(wait_takeover({nodes[0], nodes[1]}, holder)) << "no survivor took " << holder << " over";
    LineClient &caio = player(CAIO), &duda = player(DUDA);
    EXPECT_EQ(
        caio.sign_in(nodes[0]->port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", ""),
        "ready");
    frozen.resume();
    EXPECT_TRUE(duda.wait_closed()) << "the node went on serving Duda after its lease lapsed";
    EXPECT_TRUE(frozen.wait_log("cluster: lease lapsed, closing ")) << frozen.log();
    EXPECT_TRUE(eventually([&] { return frozen.served().size() >= 2; }, 15s))
        << "the node did not serve again as a new incarnation";
    const auto served = frozen.served();
    if (served.size() >= 2) {
        EXPECT_NE(served[0], served[1]);
    }
    // The node serves again: Duda comes back to it.
    EXPECT_EQ(duda.sign_in(frozen.port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", ""),
              "ready");
    const auto four = names({ANA, BIA, CAIO, DUDA});
    for (int n : {ANA, BIA, CAIO, DUDA})
        EXPECT_TRUE(player(n).wait_roster([&](const Json& r) { return roster_all_online(r, four); }))
            << PLAYERS[n] << ": " << player(n).last_roster().dump();
    // Both were back within the quiet window: nobody heard a thing.
    for (int n : {ANA, BIA})
        EXPECT_EQ(news_of(player(n).lines(), PLAYERS[n], since), std::vector<std::string>()) << PLAYERS[n];
}

// A node restarted as an operator does (SIGTERM, then started again):
// it closes its players' connections, Bia comes back on the other node and
// Caio on the restarted one, a new incarnation, and nobody hears a thing.
TEST_F(NodeFailureTest, ANodeRestartedServesAgainWithoutNews) {
    const auto nodes = start_nodes(2);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA, CAIO}, {nodes[0], nodes[1], nodes[1]});
    ASSERT_FALSE(HasFailure());
    const std::string before = nodes[1]->holder();
    const auto since = Clock::now();
    LineClient &bia = player(BIA), &caio = player(CAIO);
    nodes[1]->terminate();
    EXPECT_TRUE(bia.wait_closed());
    EXPECT_TRUE(caio.wait_closed());
    EXPECT_EQ(
        bia.sign_in(nodes[0]->port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", ""),
        "ready");
    nodes[1]->start();
    EXPECT_NE(nodes[1]->holder(), before);
    EXPECT_EQ(
        caio.sign_in(nodes[1]->port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", ""),
        "ready");
    const auto three = names({ANA, BIA, CAIO});
    for (int n : {ANA, BIA, CAIO})
        EXPECT_TRUE(player(n).wait_roster([&](const Json& r) { return roster_all_online(r, three); }))
            << PLAYERS[n] << ": " << player(n).last_roster().dump();
    std::this_thread::sleep_for(1s);
    for (int n : {ANA, BIA, CAIO})
        EXPECT_EQ(news_of(player(n).lines(), PLAYERS[n], since), std::vector<std::string>()) << PLAYERS[n];
}

}  // namespace
}  // namespace wvl::test
