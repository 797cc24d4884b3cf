/*
 * Drives PartyRules through a fixture that supplies its clock, outbox and source of bytes, then
 * checks codes, seats, presence, lag alerts and expiry. A test enters members, sends heartbeats or
 * ends links, moves the clock by hand, calls tick where time must take effect, and reads the
 * result from the recorded messages or from a roster. Tests that change a setting build the rules
 * again with make() before using them. The later tests take RateGate, LinePace and read_figures on
 * their own, passing times or JSON straight in.
 */
#include <gtest/gtest.h>

#include <deque>

#include "server/party/pacing.h"
#include "server/party/party_rules.h"

namespace wvl::party {
namespace {

// Kept in the order of sending, so that a test can check the sequence of messages and not just
// their presence.
struct Sent {
    SessionId to;
    Json message;
};

// The rules with a hand-driven clock and a recorded outbox.
class PartyRulesTest : public ::testing::Test {
protected:
    PartyRulesTest() { make(); }

    // Replaces the rules with new ones that know no party. The clock, the outbox and the byte
    // counter carry on as they were, because the callbacks reach them through this fixture. Any
    // party or code from before the call is gone, so a test that calls it midway has to create its
    // party again.
    void make() {
        _rules = std::make_unique<PartyRules>(
            _settings, [this] { return _now; },
            [this](SessionId to, const Json& m) {
                _sent.push_back({to, m});
            },
            [this](unsigned char* bytes, std::size_t size) {
                for (std::size_t i = 0; i < size; ++i) {
                    // Scripted bytes go first, one per byte asked for, and the counter takes over
                    // when they run out. The counter gives 11, 48, 85 and so on; since 37 is odd,
                    // all 256 values pass before the sequence repeats, so draws differ from one
                    // another yet are the same on each run.
                    if (!_scripted.empty()) {
                        bytes[i] = _scripted.front();
                        _scripted.pop_front();
                    } else {
                        bytes[i] = static_cast<unsigned char>(_counter++ * 37 + 11);
                    }
                }
            });
    }

    // The request id has a default, so two calls with the same key repeat one request, while two
    // calls with different keys share the id and differ by identity alone. A refusal leaves here
    // as a PartyError.
    PartyDetails create(SessionId s, const std::string& key, const std::string& name,
                        const std::string& request_id = "0123456789abcdef0123456789abcdef") {
        return *_rules->enter(s, {key, name}, PartyRequest::create(request_id, "Aurera", "Asura"));
    }
    // Builds the request from JSON through party_request, so the code is parsed on the way in. The
    // test of the accepted code forms depends on that step.
    PartyDetails join(SessionId s, const std::string& key, const std::string& name, const std::string& code) {
        return *_rules->enter(s, {key, name}, party_request(Json{{"action", "join"}, {"code", code}}));
    }
    // Turns the outcome of a join into one string, so that a refusal and a success can be compared
    // in the same way or kept in a table. Exceptions other than PartyError pass through and fail
    // the test.
    std::string join_error(SessionId s, const std::string& key, const std::string& name, const std::string& code) {
        try {
            join(s, key, name, code);
        } catch (const PartyError& e) {
            return e.code;
        }
        return "accepted";
    }
    // The last round trip and the average get the same value, and loss is zero unless given, so a
    // caller normally varies one figure.
    void beat(SessionId s, int avg, double loss = 0.0) {
        _rules->heartbeat(s, Json{{"rtt_ms", avg}, {"avg_rtt_ms", avg}, {"jitter_ms", 3}, {"loss_pct", loss}});
    }
    // Covers the whole outbox since the last clear, so a test interested in one step clears _sent
    // before it.
    std::vector<std::string> types_to(SessionId s) const {
        std::vector<std::string> out;
        for (const auto& m : _sent)
            if (m.to == s) out.push_back(m.message["type"].get<std::string>());
        return out;
    }
    // Searches from the newest message back. The pointer leads into _sent and may dangle once
    // another message is recorded, so use it before the next call on the rules. It is null when
    // nothing matches, which is why tests assert on it before reading.
    const Json* last_to(SessionId s, const std::string& type) const {
        for (auto it = _sent.rbegin(); it != _sent.rend(); ++it)
            if (it->to == s && it->message["type"] == type) return &it->message;
        return nullptr;
    }

    PartySettings _settings;
    // Milliseconds, moved by the tests alone. Only differences matter to them, and make() does not
    // rewind it.
    Millis _now = 1000000;
    std::vector<Sent> _sent;
    std::deque<unsigned char> _scripted;
    int _counter = 0;
    std::unique_ptr<PartyRules> _rules;
};

TEST_F(PartyRulesTest, CreateIssuesIdAndCodeAndTheSameRequestNeverMakesASecondParty) {
    PartyDetails first = create(1, "account:a", "Ana");
    EXPECT_TRUE(is_hex32(first.id));
    ASSERT_EQ(first.code.size(), 8u);
    for (char c : first.code) EXPECT_NE(CODE_ALPHABET.find(c), std::string_view::npos) << first.code;
    EXPECT_EQ(first.world, "Aurera");
    EXPECT_EQ(first.capacity, 5);

    // The connection drops and the client presents the same request again.
    _rules->detach(1);
    // Same key and same request id, but a new session: the match cannot rest on the connection.
    PartyDetails again = create(2, "account:a", "Ana");
    EXPECT_EQ(again, first);
    EXPECT_EQ(_rules->party_count(), 1u);

    // Another account that happens to draw the same request id gets its own party.
    PartyDetails other = create(3, "account:b", "Bia");
    EXPECT_NE(other.id, first.id);
    EXPECT_NE(other.code, first.code);
    EXPECT_EQ(_rules->party_count(), 2u);
}

TEST_F(PartyRulesTest, ACodeAlreadyIssuedIsDrawnAgain) {
    std::deque<unsigned char> same_code(8, 0);  // eight times "A"
    // The script holds 48 bytes. The first party uses 16 for its id and 8 zeros for its code. The
    // second gets ids from 100 to 115, then the same 8 zeros, which would repeat the code. With
    // the script now empty, the next draw of a code comes from the counter and differs.
    for (int i = 0; i < 16; ++i) _scripted.push_back(static_cast<unsigned char>(i));
    _scripted.insert(_scripted.end(), same_code.begin(), same_code.end());
    for (int i = 0; i < 16; ++i) _scripted.push_back(static_cast<unsigned char>(100 + i));
    _scripted.insert(_scripted.end(), same_code.begin(), same_code.end());
    EXPECT_EQ(create(1, "account:a", "Ana").code, "AAAAAAAA");
    EXPECT_NE(create(2, "account:b", "Bia", "ffffffffffffffffffffffffffffffff").code, "AAAAAAAA");
}

TEST_F(PartyRulesTest, JoinTakesTheCodeInEveryFormThatInviteCodeAccepts) {
    const std::string code = create(1, "account:a", "Ana").code;
    std::string lower = code;
    // The inner cast matters because tolower is undefined for negative values, which a plain char
    // may hold.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<std::string> forms = {code, code.substr(0, 4) + "-" + code.substr(4), lower,
                                            " " + code.substr(0, 4) + " " + code.substr(4) + "- "};
    SessionId session = 10;
    for (const auto& form : forms) {
        SCOPED_TRACE(form);
        EXPECT_EQ(join(session, "account:b", "Bia", form).code, code);
        // Leaving gives the seat up, so the next form is tried as a first arrival and not as a
        // return to a seat still held.
        _rules->leave(session++);
    }
}

TEST_F(PartyRulesTest, RefusalsCarryTheProtocolCodes) {
    const std::string code = create(1, "account:a", "Ana").code;
    EXPECT_EQ(join_error(2, "account:x", "Ana", code), "name_in_use");
    EXPECT_EQ(join_error(2, "account:x", "Bia", "ZZZZ2222"), "party_not_found");
    // Sessions 3 to 6 add four members to Ana, which fills the five seats. The two refused joins
    // above took none, so session 7 is the first to find the party full.
    for (SessionId s = 3; s <= 6; ++s)
        EXPECT_EQ(join_error(s, "account:" + std::to_string(s), "P" + std::to_string(s), code), "accepted");
    EXPECT_EQ(join_error(7, "account:7", "Sexto", code), "room_full");

    // A server-wide cap on parties.
    _settings.max_parties = 1;
    // Starts over with no parties, so that Ana's create is the one party allowed and Bia's is the
    // one too many.
    make();
    create(1, "account:a", "Ana");
    try {
        create(2, "account:b", "Bia");
        // Without this a create that went through would skip the handler and the test would pass
        // having checked nothing.
        ADD_FAILURE() << "second party accepted";
    } catch (const PartyError& e) {
        EXPECT_EQ(e.code, "parties_busy");
    }
}

TEST_F(PartyRulesTest, PartyRequestsAreLimitedPerIdentityButReturningIsFree) {
    // Three counted requests per identity in 60 s. Bia spends hers on two wrong codes and one
    // accepted join, all at the same instant.
    _settings.party_requests = 3;
    _settings.party_window_ms = 60000;
    make();
    const std::string code = create(1, "account:a", "Ana").code;
    // Guessing codes counts too.
    EXPECT_EQ(join_error(2, "account:b", "Bia", "ZZZZ2222"), "party_not_found");
    EXPECT_EQ(join_error(2, "account:b", "Bia", "ZZZZ3333"), "party_not_found");
    EXPECT_EQ(join_error(2, "account:b", "Bia", code), "accepted");
    // A member reconnecting to its own party is not a new request.
    for (int i = 0; i < 5; ++i) {
        // A dropped link leaves the seat in place, so each join that follows is a return and costs
        // nothing.
        _rules->detach(2);
        EXPECT_EQ(join_error(2, "account:b", "Bia", code), "accepted");
    }
    // The fourth counted request is refused although it comes from a new session: the allowance
    // follows the key, not the connection.
    EXPECT_EQ(join_error(3, "account:b", "Bia", "ZZZZ4444"), "party_rate_limited");
    // The clock has stood still until here, so the counted requests are now exactly 60000 ms old,
    // and that is enough for them to stop counting.
    _now += 60000;
    EXPECT_EQ(join_error(3, "account:b", "Bia", "ZZZZ4444"), "party_not_found");
}

TEST_F(PartyRulesTest, RosterListsEveryMemberInArrivalOrderWithAllFigures) {
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    join(3, "account:c", "Caio", code);
    _now += 2500;
    // The odd values show the rounding in the roster: 12.54 becomes 12.5, and 2500 ms since
    // joining becomes 2 whole seconds of uptime.
    _rules->heartbeat(2, Json{{"rtt_ms", 41}, {"avg_rtt_ms", 38}, {"jitter_ms", 4}, {"loss_pct", 12.54}});
    Json roster = _rules->roster(3);
    EXPECT_EQ(roster["type"], "roster");
    EXPECT_EQ(roster["room_count"], 3);
    ASSERT_EQ(roster["players"].size(), 3u);
    EXPECT_EQ(roster["players"][0]["name"], "Ana");
    EXPECT_EQ(roster["players"][2]["name"], "Caio");
    EXPECT_EQ(roster["players"][1], Json::parse(R"({"name": "Bia", "online": true, "lagging": false, "rtt_ms": 41,
        "last_seen_ms": 0, "uptime_seconds": 2, "avg_rtt_ms": 38, "jitter_ms": 4, "loss_pct": 12.5})"));
    // Ana has sent no heartbeat, so her time is counted from her arrival.
    EXPECT_EQ(roster["players"][0]["last_seen_ms"], 2500);
    // A session that sits in no party gets null, not an empty roster.
    EXPECT_TRUE(_rules->roster(99).is_null());
}

TEST_F(PartyRulesTest, SilenceMakesAMemberOfflineAndItsReturnIsAnnounced) {
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    beat(1, 30);
    // Bia has sent nothing since joining, so her silence runs from the join. At 4999 ms she is
    // still online; one more millisecond makes 5000 and the pass announces her. Ana's own
    // heartbeat here keeps her out of that count.
    _now += 4999;
    beat(1, 30);
    _rules->tick();
    EXPECT_EQ(types_to(1), std::vector<std::string>{});
    _now += 1;
    _rules->tick();
    ASSERT_NE(last_to(1, "player_disconnected"), nullptr);
    EXPECT_EQ(*last_to(1, "player_disconnected"), (Json{{"type", "player_disconnected"},
                                                        {"party_id", _rules->roster(1)["party_id"]},
                                                        {"player_name", "Bia"},
                                                        {"elapsed_ms", 5000}}));
    EXPECT_EQ(types_to(2), std::vector<std::string>{});  // never told of itself
    _rules->tick();
    EXPECT_EQ(types_to(1).size(), 1u);  // once only

    _now += 3000;
    // 5000 ms at the announcement plus 3000 since gives 8000. Uptime reads zero while a member is
    // offline.
    Json bia = _rules->roster(1)["players"][1];
    EXPECT_EQ(bia["online"], false);
    EXPECT_EQ(bia["last_seen_ms"], 8000);
    EXPECT_EQ(bia["uptime_seconds"], 0);

    // The heartbeat itself announces the return; no pass is needed in between.
    beat(2, 30);
    EXPECT_EQ(types_to(1), (std::vector<std::string>{"player_disconnected", "player_reconnected"}));
    EXPECT_EQ(_rules->roster(1)["players"][1]["online"], true);
}

TEST_F(PartyRulesTest, ALostConnectionReturningOnANewOneIsAReconnect) {
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    _rules->detach(2);
    // Ana is silent for these 6 s too, yet her open connection still receives both messages about
    // Bia.
    _now += 6000;
    _rules->tick();
    join(3, "account:b", "Bia", code);
    EXPECT_EQ(types_to(1), (std::vector<std::string>{"player_disconnected", "player_reconnected"}));
    EXPECT_EQ(_rules->roster(3)["room_count"], 2);
    // A second connection of the same player pushes the older one out.
    join(4, "account:b", "Bia", code);
    // Only the older connection hears of the change. Ana's list stays as it was, since Bia was
    // online throughout.
    EXPECT_EQ(types_to(3), std::vector<std::string>{"replaced"});
    EXPECT_EQ(_rules->roster(4)["room_count"], 2);
}

// One row: the state of Bia's seat, who asks to join under which name, and what each side sees
// afterwards. Ana is session 1, Bia's first connection is session 2 and the newcomer is session 3.
struct SeatCase {
    const char* name;
    const char* holder;  // Bia's link when the newcomer asks: "online", "silent" (open, no heartbeats), "gone"
    std::string key;     // the newcomer's identity and name
    std::string player_name;
    std::string answer;
    std::vector<std::string> roster;  // names afterwards
    std::vector<std::string> told;    // what Ana hears of it
    std::vector<std::string> to_bia;  // what Bia's first connection hears of it
};

// GoogleTest finds this overload by the argument's type and prints the row's name on a failure in
// place of its raw bytes.
void PrintTo(const SeatCase& c, std::ostream* os) { *os << c.name; }

// Takes WithParamInterface and not TestWithParam, because the fixture already derives from Test
// and a second copy of that base would be ambiguous.
class SeatTest : public PartyRulesTest, public ::testing::WithParamInterface<SeatCase> {};

TEST_P(SeatTest, ASeatBelongsToItsIdentityNotToItsName) {
    const auto& c = GetParam();
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    // The holder is a const char*, so it is made a string first; comparing it directly would
    // compare addresses.
    if (std::string(c.holder) != "online") {
        // Both other states end with Bia offline, but "silent" leaves session 2 open. That is why
        // an owner back from silence causes a "replaced" there, while one back after a drop does
        // not.
        if (std::string(c.holder) == "gone") _rules->detach(2);
        _now += 6000;
        beat(1, 30);
        _rules->tick();
    }
    // Drops the news that Bia went offline, so the table lists only what the join itself causes.
    _sent.clear();
    EXPECT_EQ(join_error(3, c.key, c.player_name, code), c.answer);
    std::vector<std::string> names;
    const Json roster = _rules->roster(1);
    for (const auto& p : roster["players"]) names.push_back(p["name"]);
    EXPECT_EQ(names, c.roster);
    EXPECT_EQ(types_to(1), c.told);
    EXPECT_EQ(types_to(2), c.to_bia);
    if (!c.told.empty()) {
        ASSERT_NE(last_to(1, c.told.back()), nullptr);
        // The announcement carries the name used in this join: an owner back as "Bea" is announced
        // as Bea, not under the old name.
        EXPECT_EQ((*last_to(1, c.told.back()))["player_name"], c.player_name);
    }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SeatTest,
    ::testing::Values(
        SeatCase{"other_takes_online_name", "online", "account:x", "Bia", "name_in_use", {"Ana", "Bia"}, {}, {}},
        SeatCase{"other_takes_silent_name", "silent", "account:x", "Bia", "name_in_use", {"Ana", "Bia"}, {}, {}},
        SeatCase{"other_takes_gone_name", "gone", "account:x", "Bia", "name_in_use", {"Ana", "Bia"}, {}, {}},
        SeatCase{"other_with_own_name", "gone", "account:x", "Caio", "accepted", {"Ana", "Bia", "Caio"}, {}, {}},
        SeatCase{"owner_back_from_silence", "silent", "account:b", "Bia", "accepted", {"Ana", "Bia"},
                 {"player_reconnected"}, {"replaced"}},
        SeatCase{"owner_back_after_drop", "gone", "account:b", "Bia", "accepted", {"Ana", "Bia"}, {"player_reconnected"}, {}},
        SeatCase{"owner_back_renamed", "gone", "account:b", "Bea", "accepted", {"Ana", "Bea"}, {"player_reconnected"}, {}},
        SeatCase{"owner_renamed_while_online", "online", "account:b", "Bea", "accepted", {"Ana", "Bea"}, {}, {"replaced"}},
        SeatCase{"owner_takes_a_mates_name", "online", "account:b", "Ana", "name_in_use", {"Ana", "Bia"}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PartyRulesTest, OneIdentityHoldsOneSeatWhateverItsNames) {
    const std::string code = create(1, "account:a", "Ana").code;
    // Four sign-ins of one account under four names, each dropped at once.
    for (SessionId s = 10; s < 14; ++s) {
        EXPECT_EQ(join_error(s, "account:c", "P" + std::to_string(s), code), "accepted");
        _rules->detach(s);
    }
    // Ana and one seat for account:c. Each sign-in took over the same seat and renamed it, so the
    // last name, P13, is the one shown.
    EXPECT_EQ(_rules->roster(1)["room_count"], 2);
    EXPECT_EQ(_rules->roster(1)["players"][1]["name"], "P13");
    // The names it gave up are free, and the party has room for three others.
    EXPECT_EQ(join_error(20, "account:d", "P10", code), "accepted");
    EXPECT_EQ(join_error(21, "account:e", "Eva", code), "accepted");
    EXPECT_EQ(join_error(22, "account:f", "Fabi", code), "accepted");
    // Ana, P13, P10, Eva and Fabi make five, so Gil is refused.
    EXPECT_EQ(join_error(23, "account:g", "Gil", code), "room_full");
}

// The three times default to zero, so a row that tests only the length of runs leaves them out and
// the clock stands still.
struct LagCase {
    const char* name;
    std::vector<std::pair<int, double>> beats;  // avg_rtt_ms, loss_pct
    std::vector<std::string> told;
    Millis spacing_ms = 0;  // least time between two changes; 0: the runs alone decide
    Millis step_ms = 0;     // between heartbeats
    Millis settle_ms = 0;   // after the last heartbeat, before one presence pass
};

class LagTest : public PartyRulesTest, public ::testing::WithParamInterface<LagCase> {};

// The rows fix the marks. Three bad heartbeats in a row, with an average of 250 ms or a loss of
// 20, raise the alert; 249 with 19.9 never does. Ten calm ones in a row end it, and nine do not.
// An average of 200 lies between the marks: not bad, but not calm either, so a lagging member
// stays lagging. One heartbeat of the other kind starts a run again.
TEST_P(LagTest, AlertsNeedARunOfBadHeartbeatsAndCalmNeedsALongerRun) {
    _settings.lag_change_spacing_ms = GetParam().spacing_ms;
    make();
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    for (auto [avg, loss] : GetParam().beats) {
        beat(2, avg, loss);
        _now += GetParam().step_ms;
    }
    // Lets a held change fall due. In "held_change_told_when_due" the alert goes out at 400 ms and
    // the tenth calm heartbeat comes at 2400, too soon for a spacing of 3000. The clock stands at
    // 2600 after the last step, and 1000 more makes 3600, so the pass tells it. A bad heartbeat
    // before then breaks the calm run, and the pass has nothing to tell.
    if (GetParam().settle_ms) {
        _now += GetParam().settle_ms;
        beat(1, 30);
        _rules->tick();
    }
    EXPECT_EQ(types_to(1), GetParam().told);
    // Alerts and all-clears alternate, starting with an alert, so an odd count means lagging.
    // While a change is held back, the roster still shows the state last told.
    EXPECT_EQ(_rules->roster(1)["players"][1]["lagging"], GetParam().told.size() % 2 == 1);
}

// Makes a run of equal heartbeats. As * binds tighter than +, a row in the tables reads as runs
// placed one after another.
std::vector<std::pair<int, double>> operator*(std::pair<int, double> beat, int times) {
    return std::vector<std::pair<int, double>>(times, beat);
}
// The first list is taken by value because it is extended and returned.
std::vector<std::pair<int, double>> operator+(std::vector<std::pair<int, double>> a,
                                              const std::vector<std::pair<int, double>>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Repeats a whole pattern, such as three bad and ten calm heartbeats three times over for 39 in
// all.
std::vector<std::pair<int, double>> operator*(const std::vector<std::pair<int, double>>& beats, int times) {
    std::vector<std::pair<int, double>> out;
    for (int i = 0; i < times; ++i) out = out + beats;
    return out;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Hysteresis, LagTest,
    ::testing::Values(
        LagCase{"one_spike", std::pair{40, 0.0} * 3 + std::pair{900, 0.0} * 1 + std::pair{40, 0.0} * 3, {}},
        LagCase{"two_spikes_apart", std::pair{300, 0.0} * 2 + std::pair{40, 0.0} * 1 + std::pair{300, 0.0} * 2, {}},
        LagCase{"high_average", std::pair{250, 0.0} * 3, {"player_lagging"}},
        LagCase{"delay_rate", std::pair{40, 20.0} * 3, {"player_lagging"}},
        LagCase{"just_under_marks", std::pair{249, 19.9} * 20, {}},
        LagCase{"between_marks_stays_lagging", std::pair{300, 0.0} * 3 + std::pair{200, 0.0} * 20, {"player_lagging"}},
        LagCase{"calm_run_too_short", std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 9, {"player_lagging"}},
        LagCase{"calm_again", std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 10, {"player_lagging", "player_stable"}},
        LagCase{"calm_broken_by_spike",
                std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 9 + std::pair{400, 0.0} * 1 + std::pair{40, 0.0} * 9,
                {"player_lagging"}},
        LagCase{"second_alert", std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 10 + std::pair{40, 30.0} * 3,
                {"player_lagging", "player_stable", "player_lagging"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The same runs at the client's pace of 5 heartbeats a second, with changes
// spaced 3 s apart.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Spacing, LagTest,
    ::testing::Values(
        LagCase{"steady_link_unchanged", std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 10,
                {"player_lagging"}, 3000, 200},
        LagCase{"slow_swings_all_told", (std::pair{300, 0.0} * 15 + std::pair{40, 0.0} * 15) * 2,
                {"player_lagging", "player_stable", "player_lagging", "player_stable"}, 3000, 200},
        LagCase{"flapping_told_once_per_spacing", (std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 10) * 3,
                {"player_lagging", "player_stable"}, 3000, 200},
        LagCase{"held_change_told_when_due", std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 10,
                {"player_lagging", "player_stable"}, 3000, 200, 1000},
        LagCase{"held_change_dropped_when_figures_turn",
                std::pair{300, 0.0} * 3 + std::pair{40, 0.0} * 10 + std::pair{400, 0.0} * 1,
                {"player_lagging"}, 3000, 200, 1000}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PartyRulesTest, LaggingAndStableCarryTheReportedAverage) {
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    for (int i = 0; i < 3; ++i) beat(2, 310);
    ASSERT_NE(last_to(1, "player_lagging"), nullptr);
    EXPECT_EQ((*last_to(1, "player_lagging"))["rtt_ms"], 310);
    // The heartbeats in this test do not move the clock, so without this step the all-clear would
    // be held back as too close to the alert.
    _now += _settings.lag_change_spacing_ms;
    for (int i = 0; i < 10; ++i) beat(2, 45);
    ASSERT_NE(last_to(1, "player_stable"), nullptr);
    EXPECT_EQ((*last_to(1, "player_stable"))["rtt_ms"], 45);
}

TEST_F(PartyRulesTest, LeaveFreesTheSeatAndTellsTheOthers) {
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    _rules->leave(2);
    EXPECT_EQ(types_to(1), std::vector<std::string>{"player_left"});
    EXPECT_EQ((*last_to(1, "player_left"))["player_name"], "Bia");
    EXPECT_EQ(_rules->roster(1)["room_count"], 1);
    EXPECT_TRUE(_rules->roster(2).is_null());
    // After leaving, the session belongs to no party: it has no roster, and its heartbeat is
    // turned down with false instead of bringing the member back.
    EXPECT_FALSE(_rules->heartbeat(2, Json::object()));
    // The name is free again for anyone.
    EXPECT_EQ(join_error(3, "account:z", "Bia", code), "accepted");
}

TEST_F(PartyRulesTest, EmptyPartiesAndAbandonedSeatsGoAfterTheirGrace) {
    _settings.empty_party_ms = 60000;
    _settings.offline_member_ms = 30000;
    make();
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    // Bia's seat goes in two stages: offline after 5 s, then given up 30 s later. Ana sends no
    // heartbeats in those 35 s either, but her connection is open and she keeps her seat.
    _rules->detach(2);
    _now += 5000;
    _rules->tick();  // Bia offline
    _now += 30000;
    _rules->tick();  // Bia's seat given up
    EXPECT_EQ(types_to(1), (std::vector<std::string>{"player_disconnected", "player_left"}));
    EXPECT_EQ(_rules->roster(1)["room_count"], 1);

    _rules->detach(1);
    // This pass is the first to see the party with nobody connected, and the 60 s count from it.
    // At 59999 ms the party still exists; at 60000 it goes.
    _rules->tick();
    _now += 59999;
    _rules->tick();
    EXPECT_EQ(_rules->party_count(), 1u);
    _now += 1;
    _rules->tick();
    EXPECT_EQ(_rules->party_count(), 0u);
    EXPECT_EQ(join_error(3, "account:a", "Ana", code), "party_not_found");
}

// A step of zero puts all arrivals at the same instant, so nothing is regained between them.
struct GateCase {
    const char* name;
    Millis step_ms;  // between arrivals
    int arrivals;
    int admitted;
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class RateGateTest : public ::testing::TestWithParam<GateCase> {};

TEST_P(RateGateTest, TenASecondWithRoomForTwenty) {
    RateGate gate(10, 20);
    int admitted = 0;
    // Adds up the admitted arrivals. With one every 50 ms, the 200th comes 9950 ms after the
    // first. The room of 20 plus 99.5 regained at ten a second makes 119 whole admissions, which
    // is the table's 20 + 100 - 1.
    for (int i = 0; i < GetParam().arrivals; ++i) admitted += gate.admit(5000 + i * GetParam().step_ms);
    EXPECT_EQ(admitted, GetParam().admitted);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RateGateTest,
    ::testing::Values(GateCase{"client_pace", 200, 500, 500},
                      GateCase{"just_at_the_pace", 100, 500, 500},
                      GateCase{"catch_up_after_a_stall", 0, 20, 20},
                      GateCase{"burst_past_the_room", 0, 100, 20},
                      // 10 s at twice the pace: the room, then one in two.
                      GateCase{"twice_the_pace", 50, 200, 20 + 100 - 1},
                      GateCase{"flood", 1, 10000, 20 + 100 - 1}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(LinePace, OneLineASecondPerSubjectWithTheCountOfTheRest) {
    LinePace pace(1000);
    // A value means the line may be written, and it says how many were held back since the last
    // one; nullopt means this line is held back too.
    EXPECT_EQ(pace.admit("Bia", 0), 0u);
    EXPECT_EQ(pace.admit("Bia", 10), std::nullopt);
    EXPECT_EQ(pace.admit("Bia", 999), std::nullopt);
    EXPECT_EQ(pace.admit("Caio", 999), 0u);  // each subject has its own pace
    // The lines at 10 and 999 were held, hence 2. The count then starts again from zero and the
    // next second runs from 1000.
    EXPECT_EQ(pace.admit("Bia", 1000), 2u);
    EXPECT_EQ(pace.admit("Bia", 1500), std::nullopt);
    EXPECT_TRUE(pace.overdue(1999).empty());
    using Held = std::vector<std::pair<std::string, std::uint64_t>>;
    // Hands out the held count of a subject whose second is over, even though no new line arrived
    // to carry it. This counts as a line: the second now runs from 2000, so 2500 is held and falls
    // due at 3000.
    EXPECT_EQ(pace.overdue(2000), (Held{{"Bia", 1}}));
    EXPECT_EQ(pace.admit("Bia", 2500), std::nullopt);  // the count's line started a new second
    EXPECT_EQ(pace.overdue(3000), (Held{{"Bia", 1}}));
    // Quiet subjects are forgotten.
    EXPECT_TRUE(pace.overdue(4000).empty());
    // Caio, with nothing held since 999, has been dropped as well as Bia.
    EXPECT_EQ(pace.subjects(), 0u);
}

// Away members whose seats outlive the party's own grace do not keep an
// unattended party alive: it goes one grace after the last member left.
TEST_F(PartyRulesTest, AnUnattendedPartyExpiresOnItsGraceWhileAwayMembersStillHoldSeats) {
    _settings.empty_party_ms = 60000;
    // Ten times the party's own grace, so none of the seats can run out before the party does.
    _settings.offline_member_ms = 600000;
    make();
    const std::string code = create(1, "account:a", "Ana").code;
    join(2, "account:b", "Bia", code);
    join(3, "account:c", "Caio", code);
    beat(1, 30);
    _rules->detach(1);
    _rules->tick();
    _now += 20000;
    // Without these, Bia and Caio would have been silent for 20 s and gone offline at the next
    // pass, before their links end.
    beat(2, 30);
    beat(3, 30);
    _rules->tick();
    // The last two go together, their links still fresh.
    _rules->detach(2);
    _rules->detach(3);
    _rules->tick();
    const Millis last_gone = _now;
    // Ticks a few times a second, as the server gives them.
    while (_now < last_gone + 59750) {
        // 239 passes of 250 ms over the unattended party. None of them may restart the grace, or
        // the exact limit checked below would move.
        _now += 250;
        _rules->tick();
    }
    _now = last_gone + 59999;
    _rules->tick();
    EXPECT_EQ(_rules->party_count(), 1u);
    _now = last_gone + 60000;
    _rules->tick();
    EXPECT_EQ(_rules->party_count(), 0u);
    // Every seat was still held when it went; its code finds nothing now.
    EXPECT_EQ(join_error(4, "account:b", "Bia", code), "party_not_found");
    EXPECT_EQ(join_error(5, "account:d", "Duda", code), "party_not_found");
}

TEST_F(PartyRulesTest, WhoeverLeavesTheOthersKeepTheirOrderOfArrival) {
    struct Case {
        std::vector<std::string> members;  // in order of arrival
        std::string leaver;
        std::vector<std::string> roster;  // after the leave and one newcomer
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"Ana", "Bia", "Caio"}, "Ana", {"Bia", "Caio", "Zé"}},
        {{"Ana", "Bia", "Caio"}, "Bia", {"Ana", "Caio", "Zé"}},
        {{"Ana", "Bia", "Caio"}, "Caio", {"Ana", "Bia", "Zé"}},
        {{"Ana", "Bia", "Caio", "Duda"}, "Ana", {"Bia", "Caio", "Duda", "Zé"}},
        {{"Ana", "Bia", "Caio", "Duda"}, "Bia", {"Ana", "Caio", "Duda", "Zé"}},
        {{"Ana", "Bia", "Caio", "Duda", "Edu"}, "Caio", {"Ana", "Bia", "Duda", "Edu", "Zé"}},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.leaver + " leaves a party of " + std::to_string(c.members.size()));
        // The cases reuse names, keys and session numbers, so each needs rules with no parties.
        make();
        std::string code;
        // Sessions are numbered from 1 below, which leaves 0 to mean not found yet. The stayer is
        // the first member who does not leave, needed because the leaver can no longer ask for a
        // roster.
        SessionId leaver = 0, stayer = 0;
        for (std::size_t i = 0; i < c.members.size(); ++i) {
            const SessionId s = i + 1;
            const std::string key = "account:" + c.members[i];
            if (i == 0) code = create(s, key, c.members[i]).code;
            else join(s, key, c.members[i], code);
            if (c.members[i] == c.leaver) leaver = s;
            else if (!stayer) stayer = s;
        }
        _rules->leave(leaver);
        auto names = [&] {
            std::vector<std::string> out;
            // The roster is held in a local because looping over the players of a temporary would
            // leave the loop with a reference into an object already destroyed.
            const Json roster = _rules->roster(stayer);
            for (const auto& p : roster["players"]) out.push_back(p["name"]);
            return out;
        };
        // The newcomer is last in the expected roster, so removing that entry gives the order just
        // after the leave.
        std::vector<std::string> left_behind = c.roster;
        left_behind.pop_back();
        EXPECT_EQ(names(), left_behind);
        join(99, "account:z", "Zé", code);
        EXPECT_EQ(names(), c.roster);
        std::vector<SessionId> sessions = _rules->sessions_in(_rules->roster(stayer)["party_id"]);
        EXPECT_EQ(sessions.size(), c.roster.size());
        // The sessions come in order of arrival too, with the newcomer at the end.
        EXPECT_EQ(sessions.back(), 99u);
    }
}

// Times are rounded to whole milliseconds, 12.6 to 13, and kept between 0 and 600000; loss stops
// at 100. A number sent as a string counts as 0.
TEST(ReadFigures, ClampsAndRoundsWhatTheClientReports) {
    EXPECT_EQ(
        read_figures(Json::parse(R"({"rtt_ms": 12.6, "avg_rtt_ms": -5, "jitter_ms": "7", "loss_pct": 33.36})")).rtt_ms,
        13);
    auto f = read_figures(Json::parse(R"({"rtt_ms": 1e12, "avg_rtt_ms": -5, "jitter_ms": "7", "loss_pct": 333})"));
    EXPECT_EQ(f.rtt_ms, 600000);
    EXPECT_EQ(f.avg_rtt_ms, 0);
    EXPECT_EQ(f.jitter_ms, 0);
    EXPECT_EQ(f.loss_pct, 100.0);
    // A payload that is not an object gives zero as well, and does not throw.
    EXPECT_EQ(read_figures(Json("nope")).rtt_ms, 0);
}

}  // namespace
}  // namespace wvl::party
