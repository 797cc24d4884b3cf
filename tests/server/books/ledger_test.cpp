// The ledger of a service of several nodes, on the test program's own
// PostgreSQL: two ledger objects stand for two nodes, each with its own
// connections, racing where nodes race.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "server/cluster/party_ledger.h"
#include "server/store.h"
#include "tests/support/postgres_server.h"

namespace wvl::cluster {
namespace {

using test::PostgresServer;

struct LedgerTest : ::testing::Test {
    LedgerTest() {
        auto& server = PostgresServer::shared();
        server.reset();
        settings.restart_quiet_ms = 30000;
        settings.offline_member_ms = 60000;
        settings.empty_party_ms = 120000;
        node1 = make_ledger(server.uri());
        node2 = make_ledger(server.uri());
    }
    std::unique_ptr<PartyLedger> make_ledger(const std::string& uri) {
        return std::make_unique<PartyLedger>(store::open_source(uri), settings, [this] { return wall.load(); });
    }
    static Identity who(const std::string& name) { return Identity{"key-" + name, name}; }
    // A party made on node 1 by Ana, with `others` joined on node 2.
    LedgerParty party_with(const std::vector<std::string>& others) {
        auto made = node1->enter(who("Ana"), PartyRequest::create(std::string(32, 'a'), "Auroria", "Baratinha"),
                                 SeatHolder{"n1#1", 1});
        SessionId session = 10;
        LedgerParty party = made.change.party;
        for (const auto& name : others)
            party = node2->enter(who(name), PartyRequest::join(party.details.code), SeatHolder{"n2#1", ++session})
                        .change.party;
        return party;
    }

    party::PartySettings settings;
    std::atomic<std::int64_t> wall{1'800'000'000'000};
    std::unique_ptr<PartyLedger> node1, node2;
};

TEST_F(LedgerTest, TwoNodesRacingForTheLastSeatSeatExactlyOne) {
    const LedgerParty party = party_with({"Bia", "Caio", "Dani"});
    std::atomic<int> seated{0}, full{0};
    auto join = [&](PartyLedger& ledger, const std::string& name, SessionId session) {
        try {
            ledger.enter(who(name), PartyRequest::join(party.details.code), SeatHolder{"n9#1", session});
            ++seated;
        } catch (const PartyError& e) {
            EXPECT_EQ(e.code, "room_full");
            ++full;
        }
    };
    for (int round = 0; round < 5; ++round) {
        // The two threads start together, so the row lock is what sets them apart.
        std::latch go(2);
        const auto racing = [&](PartyLedger& ledger, const std::string& name, SessionId session) {
            go.arrive_and_wait();
            join(ledger, name, session);
        };
        std::thread a(racing, std::ref(*node1), "Edu" + std::to_string(round), 100 + round);
        std::thread b(racing, std::ref(*node2), "Fabi" + std::to_string(round), 200 + round);
        a.join();
        b.join();
    }
    EXPECT_EQ(seated, 1);
    EXPECT_EQ(full, 9);
    const LedgerParty now = node1->read(party.details.id);
    EXPECT_EQ(now.seats.size(), 5u);
}

TEST_F(LedgerTest, TheSameMemberOnTwoNodesKeepsOneSeatAndTheOlderConnectionGivesWay) {
    const LedgerParty party = party_with({"Bia"});
    const auto first = node1->enter(who("Bia"), PartyRequest::join(party.details.code), SeatHolder{"n1#1", 50});
    ASSERT_TRUE(first.replaced);
    EXPECT_EQ(first.replaced->holder, "n2#1");
    const auto second = node2->enter(who("Bia"), PartyRequest::join(party.details.code), SeatHolder{"n2#1", 51});
    ASSERT_TRUE(second.replaced);
    EXPECT_EQ(second.replaced->holder, "n1#1");
    EXPECT_EQ(second.replaced->session, 50u);
    EXPECT_EQ(second.change.party.seats.size(), 2u);
    // The connection that gave way changes nothing any more.
    EXPECT_FALSE(node1->report(party.details.id, "key-Bia", SeatHolder{"n1#1", 50}, Report::lagging, 400));
    EXPECT_FALSE(node1->leave(party.details.id, "key-Bia", SeatHolder{"n1#1", 50}));
}

TEST_F(LedgerTest, EveryChangeIsNumberedAndReadBackInOrder) {
    const LedgerParty party = party_with({"Bia"});
    const SeatHolder bia{"n2#1", 11};
    ASSERT_TRUE(node2->report(party.details.id, "key-Bia", bia, Report::lagging, 420));
    EXPECT_FALSE(node2->report(party.details.id, "key-Bia", bia, Report::lagging, 430)) << "no change, no news";
    ASSERT_TRUE(node2->report(party.details.id, "key-Bia", bia, Report::stable, 90));
    ASSERT_TRUE(node2->leave(party.details.id, "key-Bia", bia));

    const auto changes = node1->since(party.details.id, 1);
    std::vector<std::string> types;
    std::int64_t version = 1;
    for (const auto& c : changes) {
        EXPECT_EQ(c.party.version, ++version);
        EXPECT_FALSE(c.whole);
        types.push_back(c.news.is_null() ? "-" : c.news["type"].get<std::string>());
    }
    EXPECT_EQ(types, (std::vector<std::string>{"-", "player_lagging", "player_stable", "player_left"}));
    EXPECT_EQ(changes[1].news["rtt_ms"], 420);
    EXPECT_EQ(changes[1].about, "key-Bia");

    // News kept no longer: the party as it is, whole.
    wall += 3'600'000;
    node1->forget_news(600'000);
    const auto whole = node1->since(party.details.id, 1);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_TRUE(whole[0].whole);
    EXPECT_EQ(whole[0].party.version, version);
    EXPECT_TRUE(node1->since(party.details.id, version).empty());
}

TEST_F(LedgerTest, ADeadNodeIsTakenOverOnceAndItsMembersComeBackQuietlyWithinTheQuietTime) {
    const LedgerParty party = party_with({"Bia", "Caio"});
    EXPECT_EQ(node1->holders().size(), 2u);
    std::vector<LedgerChange> a, b;
    std::latch go(2);
    std::thread one([&] {
        go.arrive_and_wait();
        a = node1->take_over("n2#1");
    });
    std::thread two([&] {
        go.arrive_and_wait();
        b = node2->take_over("n2#1");
    });
    one.join();
    two.join();
    EXPECT_EQ(a.size() + b.size(), 1u) << "one node, not each";
    const LedgerParty taken = node1->read(party.details.id);
    for (const auto& seat : taken.seats)
        if (seat.key != "key-Ana") {
            EXPECT_EQ(seat.state, SeatState::quiet);
            EXPECT_TRUE(seat.holder.empty());
        }
    // The fenced node's late report is refused.
    EXPECT_FALSE(node2->report(party.details.id, "key-Bia", SeatHolder{"n2#1", 11}, Report::disconnected));

    // Bia is back within the quiet time: no news. Caio is not.
    const auto back = node1->enter(who("Bia"), PartyRequest::join(party.details.code), SeatHolder{"n1#1", 60});
    EXPECT_TRUE(back.change.news.is_null());
    EXPECT_FALSE(back.replaced);
    EXPECT_TRUE(node1->sweep().empty());
    wall += settings.restart_quiet_ms;
    std::vector<LedgerChange> swept_a, swept_b;
    std::latch sweep_together(2);
    std::thread s1([&] {
        sweep_together.arrive_and_wait();
        swept_a = node1->sweep();
    });
    std::thread s2([&] {
        sweep_together.arrive_and_wait();
        swept_b = node2->sweep();
    });
    s1.join();
    s2.join();
    ASSERT_EQ(swept_a.size() + swept_b.size(), 1u);
    const auto& gone = swept_a.empty() ? swept_b[0] : swept_a[0];
    EXPECT_EQ(gone.news["type"], "player_disconnected");
    EXPECT_EQ(gone.news["player_name"], "Caio");
    EXPECT_EQ(gone.news["elapsed_ms"], settings.restart_quiet_ms);
    // Announced gone, so his return is news.
    const auto caio = node1->enter(who("Caio"), PartyRequest::join(party.details.code), SeatHolder{"n1#1", 61});
    EXPECT_EQ(caio.change.news["type"], "player_reconnected");
}

TEST_F(LedgerTest, SeatsAndPartiesNobodyHoldsAreGivenUpAfterTheirGrace) {
    const LedgerParty party = party_with({"Bia"});
    ASSERT_TRUE(node2->release(party.details.id, "key-Bia", SeatHolder{"n2#1", 11}, 5000));
    wall += settings.offline_member_ms;
    auto swept = node1->sweep();
    ASSERT_EQ(swept.size(), 1u);
    EXPECT_EQ(swept[0].news["type"], "player_left");
    ASSERT_TRUE(node1->release(party.details.id, "key-Ana", SeatHolder{"n1#1", 1}, 5000));
    wall += settings.empty_party_ms;
    swept = node2->sweep();
    ASSERT_FALSE(swept.empty());
    EXPECT_TRUE(swept.back().party.ended);
    EXPECT_TRUE(node1->read(party.details.id).ended);
    EXPECT_THROW(node1->enter(who("Bia"), PartyRequest::join(party.details.code), SeatHolder{"n1#1", 70}), PartyError);
}

TEST_F(LedgerTest, TheRulesHoldOnWhatTheBooksHold) {
    const LedgerParty party = party_with({"Bia"});
    struct Case {
        Identity who;
        PartyRequest request;
        const char* code;
    };
    const Case cases[] = {
        {Identity{"key-Outro", "Bia"}, PartyRequest::join(party.details.code), "name_in_use"},
        {who("Caio"), PartyRequest::join("ZZZZZZZZ"), "party_not_found"},
    };
    for (const auto& c : cases) {
        try {
            node2->enter(c.who, c.request, SeatHolder{"n2#1", 90});
            ADD_FAILURE() << c.code;
        } catch (const PartyError& e) {
            EXPECT_EQ(e.code, c.code);
        }
    }
    // The same create again (a reconnect) seats Ana in the party it made.
    const auto again = node2->enter(who("Ana"), PartyRequest::create(std::string(32, 'a'), "Auroria", "Baratinha"),
                                    SeatHolder{"n2#1", 91});
    EXPECT_EQ(again.change.party.details.id, party.details.id);
    EXPECT_EQ(node1->party_count(), 1);
}

}  // namespace
}  // namespace wvl::cluster
