// A party whose members sit on three nodes: each mate hears each piece of
// news once and in order, wherever the member it concerns sits, and a node's
// rosters show remote members' figures about as fresh as its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/server/cluster/cluster_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;

const Figures LAGGING{420, 400, 30, 0.0};

using PartyNewsTest = ClusterTest;

// Ana and Bia on the first node, Caio on the second, Duda on the third:
// Caio lags and calms down, Duda's link drops and comes back on the first
// node, Bia leaves. Each step waits until every mate heard it, so the order
// every mate must see is the order of the steps.
TEST_F(PartyNewsTest, EveryMateHearsEachPieceOfNewsOnceAndInOrderAcrossNodes) {
    const auto nodes = start_nodes(3);
    ASSERT_FALSE(HasFailure());
    const std::vector<int> members{ANA, BIA, CAIO, DUDA};
    form_party(members, {nodes[0], nodes[0], nodes[1], nodes[2]});
    ASSERT_FALSE(HasFailure());
    const auto since = Clock::now();
    LineClient &ana = player(ANA), &bia = player(BIA), &caio = player(CAIO), &duda = player(DUDA);

    caio.set_figures(LAGGING);
    everyone_hears({&ana, &bia, &duda}, "player_lagging Caio", since);
    caio.set_figures(CALM);
    everyone_hears({&ana, &bia, &duda}, "player_stable Caio", since);

    duda.drop();
    everyone_hears({&ana, &bia, &caio}, "player_disconnected Duda", since);
    const Json back =
        duda.sign_in(nodes[0]->port(), LineClient::Connect().into(join_request(ana.party_code())).resuming());
    ASSERT_EQ(back.value("type", ""), "ready") << back.dump();
    everyone_hears({&ana, &bia, &caio}, "player_reconnected Duda", since);

    bia.leave();
    everyone_hears({&ana, &caio, &duda}, "player_left Bia", since);

    // A copy that a node forwarded twice, or a bus delivering late, comes
    // within this.
    std::this_thread::sleep_for(1500ms);
    using News = std::vector<std::string>;
    const struct {
        LineClient* player;
        News heard;
    } expected[] = {
        {&ana,
         {"player_lagging Caio", "player_stable Caio", "player_disconnected Duda", "player_reconnected Duda",
          "player_left Bia"}},
        {&bia, {"player_lagging Caio", "player_stable Caio", "player_disconnected Duda", "player_reconnected Duda"}},
        {&caio, {"player_disconnected Duda", "player_reconnected Duda", "player_left Bia"}},
        {&duda, {"player_lagging Caio", "player_stable Caio", "player_left Bia"}},
    };
    for (const auto& e : expected) {
        News heard = news_of(e.player->lines(), e.player->name(), since);
        // Who joins is told by the roster; a join notice is no fault here.
        std::erase_if(heard, [](const std::string& n) { return n.starts_with("player_joined "); });
        EXPECT_EQ(heard, e.heard) << e.player->name();
    }
    // The party lives on with its three members on every node that holds one.
    for (LineClient* p : {&ana, &caio, &duda})
        EXPECT_TRUE(p->wait_roster([&](const Json& r) {
            return roster_all_online(r, {"Ana", "Caio", "Duda"});
        })) << p->name()
            << ": " << p->last_roster().dump();
}

// Duda's link drops on one node and Duda is back on another at once, as
// when a balancer moves a reconnect: the node Duda left must not announce
// its stale session when that session's silence runs past the timeout.
TEST_F(PartyNewsTest, AMemberWhoMovesToAnotherNodeAtOnceIsNeverAnnounced) {
    const auto nodes = start_nodes(2);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA, DUDA}, {nodes[0], nodes[1], nodes[1]});
    ASSERT_FALSE(HasFailure());
    const auto since = Clock::now();
    LineClient& duda = player(DUDA);
    duda.drop();
    ASSERT_EQ(
        duda.sign_in(nodes[0]->port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", ""),
        "ready");
    // Past the 5 s of silence after which a member counts as offline.
    std::this_thread::sleep_for(6500ms);
    for (int n : {ANA, BIA, DUDA}) {
        EXPECT_EQ(news_of(player(n).lines(), PLAYERS[n], since), std::vector<std::string>()) << PLAYERS[n];
        EXPECT_TRUE(roster_all_online(player(n).last_roster(), {"Ana", "Bia", "Duda"}))
            << PLAYERS[n] << ": " << player(n).last_roster().dump();
    }
}

// Bia, the party's only member on her node, loses her link and comes back
// to the same node at once: her new connection gets rosters, and nobody
// hears a thing.
TEST_F(PartyNewsTest, AMemberAloneOnItsNodeWhoComesBackThereKeepsItsRoster) {
    const auto nodes = start_nodes(2);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA}, {nodes[0], nodes[1]});
    ASSERT_FALSE(HasFailure());
    const auto since = Clock::now();
    LineClient &ana = player(ANA), &bia = player(BIA);
    bia.drop();
    ASSERT_EQ(
        bia.sign_in(nodes[1]->port(), LineClient::Connect().into(join_request(code)).resuming()).value("type", ""),
        "ready");
    const int back = bia.connections();
    EXPECT_TRUE(bia.wait([&](const std::vector<Received>& lines) {
        return std::any_of(lines.begin(), lines.end(), [&](const Received& r) {
            return r.connection == back && r.message.value("type", "") == "roster" &&
                   roster_all_online(r.message, {"Ana", "Bia"});
        });
    })) << bia.last_roster().dump();
    // A wrong notice sent over the bus comes within this.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(news_of(ana.lines(), "Ana", since), std::vector<std::string>());
}

// Each member's heartbeats carry the time they were sent (in `jitter_ms`),
// so the rosters a mate on another node receives tell how old the figures
// they show are.
TEST_F(PartyNewsTest, RostersCarryRemoteMembersFiguresFreshAndWhole) {
    const auto nodes = start_nodes(3);
    ASSERT_FALSE(HasFailure());
    const std::vector<int> members{ANA, CAIO, DUDA};
    form_party(members, {nodes[0], nodes[1], nodes[2]});
    ASSERT_FALSE(HasFailure());
    LineClient &ana = player(ANA), &caio = player(CAIO), &duda = player(DUDA);

    // Whole figures first: every member of the four crosses as sent.
    caio.set_figures(Figures{77, 81, 5, 2.5});
    duda.set_figures(Figures{93, 95, 7, 12.5});
    auto shows = [](const Json& roster, const std::string& name, const Figures& f) {
        for (const Json& entry : roster.value("players", Json::array()))
            if (entry.value("name", "") == name)
                return entry.value("rtt_ms", -1) == f.rtt_ms && entry.value("avg_rtt_ms", -1) == f.avg_rtt_ms &&
                       entry.value("jitter_ms", -1) == f.jitter_ms && entry.value("loss_pct", -1.0) == f.loss_pct;
        return false;
    };
    EXPECT_TRUE(ana.wait_roster([&](const Json& r) {
        return shows(r, "Caio", Figures{77, 81, 5, 2.5}) && shows(r, "Duda", Figures{93, 95, 7, 12.5});
    })) << ana.last_roster().dump();
    EXPECT_TRUE(caio.wait_roster([&](const Json& r) {
        return shows(r, "Duda", Figures{93, 95, 7, 12.5});
    })) << caio.last_roster().dump();

    // Then the age of what Ana's node shows of Caio over three seconds of rosters.
    caio.set_figures(CALM, true);
    ASSERT_TRUE(ana.wait_roster([&](const Json& r) {
        for (const Json& entry : r.value("players", Json::array()))
            if (entry.value("name", "") == "Caio") return entry.value("jitter_ms", 0) > 1000;
        return false;
    })) << ana.last_roster().dump();
    const auto from = Clock::now();
    std::this_thread::sleep_for(3s);
    std::vector<std::int64_t> ages;
    for (const Received& line : ana.lines()) {
        if (line.at < from || line.message.value("type", "") != "roster") continue;
        for (const Json& entry : line.message.value("players", Json::array()))
            if (entry.value("name", "") == "Caio") {
                const auto sent = caio.made() + std::chrono::milliseconds(entry.value("jitter_ms", 0) - 1);
                ages.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(line.at - sent).count());
            }
    }
    ASSERT_GE(ages.size(), 4u) << "rosters stopped coming";
    std::sort(ages.begin(), ages.end());
    RecordProperty("remote_figure_age_p50_ms", std::to_string(ages[ages.size() / 2]));
    RecordProperty("remote_figure_age_max_ms", std::to_string(ages.back()));
    // A node that stopped forwarding shows one figure for ever; a bound
    // this wide only catches that, on any machine.
    EXPECT_LT(ages.back(), 2500) << "oldest figure shown, ms";
}

}  // namespace
}  // namespace wvl::test
