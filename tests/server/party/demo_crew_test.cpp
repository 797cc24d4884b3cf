/*
 * Runs the simulated crew against the real party rules on a clock moved by hand, so minutes of
 * alerts need no waiting. The rules and the crew read the same _now, and whatever the rules send
 * to a session outside the crew is logged with its time. Tests put Ana in a party, keep its
 * details in _party, advance time with run_for, and then judge the log or the roster she would
 * see.
 */
#include <gtest/gtest.h>

#include <map>

#include "server/party/demo_crew.h"

namespace wvl::party {
namespace {

constexpr SessionId ANA = 1;

// The rules and a crew on one hand-driven clock; the real member beats like a
// client and the presence pass runs every 0.2 s, as on the server.
class DemoCrewTest : public ::testing::Test {
protected:
    DemoCrewTest()
        : _rules(
              PartySettings{}, [this] { return _now; },
              [this](SessionId to, const Json& m) {
                  // Crew members receive messages too; dropping theirs leaves a log of what the
                  // real member hears.
                  if (!DemoCrew::is_crew(to)) _received.push_back({_now, m});
              },
              [this](unsigned char* bytes, std::size_t size) {
                  // A counter replaces randomness, so runs repeat exactly: the first bytes are 7,
                  // 60 and 113. As 53 is odd, 256 successive bytes are all different.
                  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(_counter++ * 53 + 7);
              }),
          _crew(_rules, [this] { return _now; }) {}

    // Advances in 200 ms steps until at least ms have passed, so 3000 makes 15 steps. In each step
    // time moves first, then Ana beats, then the rules tick and the crew last, so the crew acts on
    // a state the rules have already brought up to date.
    void run_for(Millis ms, bool ana_beats = true) {
        for (Millis end = _now + ms; _now < end;) {
            _now += 200;
            // The size counts crew members as well as Ana. A test in which she is away must
            // therefore pass false, or she would go on beating while the crew is still there.
            if (ana_beats && _rules.sessions_in(_party.id).size() > 0)
                _rules.heartbeat(ANA, Json{{"rtt_ms", 20}, {"avg_rtt_ms", 20}, {"jitter_ms", 1}, {"loss_pct", 0.0}});
            _rules.tick();
            _crew.tick();
        }
    }
    // Seconds after the party was made when Ana first heard of each type.
    std::map<std::string, double> first_seen() const {
        std::map<std::string, double> out;
        for (const auto& [at, m] : _received) {
            const std::string type = m["type"];
            // The log is in time order, so keeping the first entry for a type gives its earliest
            // time.
            if (!out.count(type)) out[type] = double(at - _start) / 1000.0;
        }
        return out;
    }

    // The lambdas handed to _rules and _crew use the members from here to _received, so those stay
    // declared before both: built earlier and destroyed later. _start copies _now and must follow
    // it.
    Millis _now = 5000000;
    Millis _start = _now;
    int _counter = 0;
    std::vector<std::pair<Millis, Json>> _received;
    PartyRules _rules;
    DemoCrew _crew;
    PartyDetails _party;
};

TEST_F(DemoCrewTest, EveryAlertReachesTheRealMemberWithinTwoMinutesAndTheCycleRepeats) {
    _party =
        *_rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::create(std::string(32, 'a'), "Auroria", "Baratinha"));
    // Three seconds are enough for the crew to arrive; the five counted below are Ana and four
    // crew members.
    run_for(3000);
    Json roster = _rules.roster(ANA);
    ASSERT_EQ(roster["room_count"], 5) << roster.dump();
    for (const auto& p : roster["players"]) EXPECT_TRUE(p["online"].get<bool>()) << p.dump();

    // Together with the 3 s above this makes the full two minutes.
    run_for(117000);
    auto first = first_seen();
    for (const char* type :
         {"player_lagging", "player_stable", "player_disconnected", "player_reconnected", "player_left"})
        ASSERT_TRUE(first.count(type)) << "never saw " << type;
    EXPECT_LT(first["player_lagging"], first["player_stable"]);
    EXPECT_LT(first["player_disconnected"], first["player_reconnected"]);
    // Ties each of these alerts to one crew member, so an alert raised for the wrong member fails.
    // Types outside the map are skipped by the loop below.
    const std::map<std::string, std::string> who = {{"player_lagging", "Demo Oscila"},
                                                    {"player_disconnected", "Demo Sem Sinal"},
                                                    {"player_left", "Demo Vai e Volta"}};
    for (const auto& [at, m] : _received) {
        auto it = who.find(m["type"].get<std::string>());
        if (it != who.end()) {
            EXPECT_EQ(m["player_name"], it->second);
        }
    }
    // The member who left came back: the party is full again.
    EXPECT_EQ(_rules.roster(ANA)["room_count"], 5);

    // The second cycle shows the same alerts again.
    const std::size_t before = _received.size();
    run_for(120000);
    std::map<std::string, int> again;
    for (std::size_t i = before; i < _received.size(); ++i) ++again[_received[i].second["type"].get<std::string>()];
    // A type missing from the second cycle reads as 0 from the map and fails here.
    for (const char* type :
         {"player_lagging", "player_stable", "player_disconnected", "player_reconnected", "player_left"})
        EXPECT_GE(again[type], 1) << type;
}

TEST_F(DemoCrewTest, TheSignalLossMemberFlapsThreeTimesWithinAMinuteOfEachReturn) {
    _party =
        *_rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::create(std::string(32, 'e'), "Auroria", "Baratinha"));
    run_for(120000);
    std::vector<std::pair<std::string, double>> changes;  // losses and returns of the member, in seconds
    for (const auto& [at, m] : _received) {
        const std::string type = m["type"];
        // The default covers messages that carry no player_name, which are skipped.
        if (m.value("player_name", "") != "Demo Sem Sinal") continue;
        if (type == "player_disconnected" || type == "player_reconnected")
            changes.push_back({type, double(at - _start) / 1000.0});
    }
    // Fatal on purpose: the loop below indexes the first six entries.
    ASSERT_GE(changes.size(), 6u);
    int losses = 0;
    // Even entries must be losses and odd ones returns. At i = 2 the time of the second loss is
    // measured from the return at index 1.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(changes[i].first, i % 2 == 0 ? "player_disconnected" : "player_reconnected") << i;
        // Each loss after the first comes within a minute of the return before it.
        if (i % 2 == 0 && i > 0) {
            EXPECT_LE(changes[i].second - changes[i - 1].second, 60.0) << i;
        }
        losses += i % 2 == 0;
    }
    EXPECT_EQ(losses, 3);
    EXPECT_LT(changes[5].second, 120.0);
}

TEST_F(DemoCrewTest, OfflineCardAndLaggingCardShowInTheRoster) {
    _party =
        *_rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::create(std::string(32, 'b'), "Auroria", "Baratinha"));
    bool saw_offline = false, saw_lagging = false;
    // At most 600 steps of 200 ms, the same two minutes, ending early once both states have been
    // seen.
    for (int step = 0; step < 600 && !(saw_offline && saw_lagging); ++step) {
        run_for(200);
        const Json roster = _rules.roster(ANA);
        for (const auto& p : roster["players"]) {
            if (!p["online"].get<bool>()) saw_offline = true;
            // Lagging counts only while the member is online, so an offline card cannot satisfy
            // both checks.
            if (p["online"].get<bool>() && p["lagging"].get<bool>()) saw_lagging = true;
        }
    }
    EXPECT_TRUE(saw_offline);
    EXPECT_TRUE(saw_lagging);
}

TEST_F(DemoCrewTest, LobbyBringsNoCrewAndTheCrewLeavesAPartyItsRealMemberLeft) {
    // Entering the lobby yields no party details, which is why the other tests can dereference the
    // result only after asking for a party.
    EXPECT_FALSE(_rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::lobby()));
    run_for(2000);
    EXPECT_EQ(_crew.hosted_parties(), 0u);
    EXPECT_EQ(_rules.party_count(), 0u);

    _party =
        *_rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::create(std::string(32, 'c'), "Auroria", "Baratinha"));
    run_for(5000);
    EXPECT_EQ(_rules.sessions_in(_party.id).size(), 5u);
    _rules.leave(ANA);
    // Ana has left but the crew is still in the party at first, so her beats must be switched off
    // explicitly.
    run_for(25000, false);
    EXPECT_EQ(_crew.hosted_parties(), 0u);
    EXPECT_TRUE(_rules.sessions_in(_party.id).empty());
}

TEST_F(DemoCrewTest, AShortAbsenceOfTheRealMemberKeepsTheCrew) {
    _party =
        *_rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::create(std::string(32, 'd'), "Auroria", "Baratinha"));
    run_for(3000);
    // Detaching drops the connection without leaving the party, unlike leave in the test above.
    _rules.detach(ANA);  // the client reconnects
    run_for(4000, false);
    _rules.enter(ANA, {"account:ana", "Ana"}, PartyRequest::join(_party.code));
    // Longer than the 25 s within which the crew abandons an empty party in the test above, so a
    // crew that had begun to go would be gone by now.
    run_for(30000);
    EXPECT_EQ(_crew.hosted_parties(), 1u);
    EXPECT_EQ(_rules.roster(ANA)["room_count"], 5);
}

}  // namespace
}  // namespace wvl::party
