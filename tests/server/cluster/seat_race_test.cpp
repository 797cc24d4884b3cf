// The party's rules hold across nodes when two of them act at the same
// moment: one last seat goes to one player, and one account is in once.

#include <gtest/gtest.h>

#include <thread>

#include "tests/server/bus/redis_fixture.h"
#include "tests/server/cluster/cluster_fixture.h"

namespace wvl::test {
namespace {

using SeatRaceTest = ClusterTest;

std::string outcome(const Json& answer) {
    const std::string type = answer.value("type", "");
    if (type == "error") return answer.value("code", "");
    if (type == "ready") return answer.contains("party") ? "seated" : "ready without a party";
    return answer.is_null() ? "closed" : type;
}

// Four seated on three nodes; Fabi and Gui ask for the last seat at once
// on two nodes, three rounds (the winner leaves between them): one is
// seated, the other refused `room_full`, and no node shows six.
TEST_F(SeatRaceTest, TwoNodesRacingForTheLastSeatSeatExactlyOne) {
    const auto nodes = start_nodes(3);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA, CAIO, DUDA}, {nodes[0], nodes[1], nodes[2], nodes[0]});
    ASSERT_FALSE(HasFailure());
    const std::vector<std::string> four = names({ANA, BIA, CAIO, DUDA});
    // Signed in once, they race by resume token: no key derivation sets them apart.
    LineClient &fabi = player(FABI), &gui = player(GUI);
    ASSERT_EQ(fabi.sign_in(nodes[1]->port(), {}).value("type", ""), "ready");
    ASSERT_EQ(gui.sign_in(nodes[2]->port(), {}).value("type", ""), "ready");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        fabi.connect(nodes[1]->port(), LineClient::Connect().into(join_request(code)).resuming());
        gui.connect(nodes[2]->port(), LineClient::Connect().into(join_request(code)).resuming());
        const std::string fabi_got = outcome(fabi.answer()), gui_got = outcome(gui.answer());
        ASSERT_TRUE((fabi_got == "seated" && gui_got == "room_full") ||
                    (fabi_got == "room_full" && gui_got == "seated"))
            << "Fabi: " << fabi_got << ", Gui: " << gui_got;
        LineClient& winner = fabi_got == "seated" ? fabi : gui;
        LineClient& loser = fabi_got == "seated" ? gui : fabi;
        EXPECT_TRUE(loser.wait_closed());
        std::vector<std::string> five = four;
        five.push_back(winner.name());
        for (int n : {ANA, BIA, CAIO, DUDA})
            EXPECT_TRUE(player(n).wait_roster([&](const Json& r) { return roster_all_online(r, five); }))
                << PLAYERS[n] << ": " << player(n).last_roster().dump();
        EXPECT_TRUE(winner.wait_roster([&](const Json& r) { return roster_all_online(r, five); }))
            << winner.last_roster().dump();
        winner.leave();
        for (int n : {ANA, BIA, CAIO, DUDA})
            EXPECT_TRUE(player(n).wait_roster([&](const Json& r) { return roster_all_online(r, four); }))
                << PLAYERS[n] << ": " << player(n).last_roster().dump();
    }
}

// Gui's account signs in from two computers at once, one on each node,
// four rounds (the survivor drops between them): one of them is told
// `replaced` and closed, the other stays, and the party shows Gui once.
TEST_F(SeatRaceTest, OneAccountSigningInOnTwoNodesAtOnceEndsWithOneSession) {
    const auto nodes = start_nodes(2);
    ASSERT_FALSE(HasFailure());
    const std::string code = form_party({ANA, BIA}, {nodes[0], nodes[1]});
    ASSERT_FALSE(HasFailure());
    auto first = another_client(GUI), second = another_client(GUI);
    // Each computer signs in once; then they race by resume token.
    ASSERT_EQ(first->sign_in(nodes[0]->port(), {}).value("type", ""), "ready");
    ASSERT_EQ(second->sign_in(nodes[1]->port(), {}).value("type", ""), "ready");
    EXPECT_TRUE(first->wait_closed());
    // Into the party (one seat for both) and in the lobby (no seat), in turn.
    for (int round = 0; round < 4; ++round) {
        const bool in_party = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round + 1) + (in_party ? ", into the party" : ", in the lobby"));
        const auto since = Clock::now();
        const Json request = in_party ? join_request(code) : LineClient::Connect().party;
        first->connect(nodes[0]->port(), LineClient::Connect().into(request).resuming());
        second->connect(nodes[1]->port(), LineClient::Connect().into(request).resuming());
        first->answer();
        second->answer();
        auto replaced = [&](const LineClient& c) {
            return !c.wait_type("replaced", since, std::chrono::seconds(0)).is_null();
        };
        ASSERT_TRUE(eventually([&] { return first->closed() != second->closed(); }, std::chrono::seconds(15)))
            << "first closed: " << first->closed() << ", second closed: " << second->closed();
        LineClient& gone = first->closed() ? *first : *second;
        LineClient& kept = first->closed() ? *second : *first;
        EXPECT_TRUE(replaced(gone)) << "the closed session was not told it was replaced";
        // Still there a while later: a second replacement would have come by then.
        EXPECT_FALSE(kept.wait_type("pong", Clock::now()).is_null());
        if (in_party)
            for (LineClient* p : {&player(ANA), &player(BIA), &kept})
                EXPECT_TRUE(p->wait_roster([&](const Json& r) {
                    return roster_all_online(r, {"Ana", "Bia", "Gui"});
                })) << p->name()
                    << ": " << p->last_roster().dump();
        else std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_FALSE(kept.closed());
        EXPECT_FALSE(replaced(kept));
        kept.drop();
    }
}

}  // namespace
}  // namespace wvl::test
