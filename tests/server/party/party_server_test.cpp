/*
 * Runs the party server inside the test process and drives it over real connections, checking what
 * members see, which sign-ins are refused and how misbehaving connections are handled. A server
 * test sets `_options` first, since they have to be in place when start_server() runs, and then
 * connects to port(). ClientRun plays the real client and records its events, while RawClient
 * sends single messages so that a test controls their content and timing. Results are read from
 * recorded events, raw replies, the server's log and its counters, mostly by waiting for a
 * condition because server and clients run concurrently. Two smaller groups need no server and
 * check how text is quoted and cut for the log.
 */
#include <gtest/gtest.h>

#include <set>

#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using wvl::test::EventLog;

using PartyServerTest = ServerFixture;

// Returns the keys in iteration order. The lists they are compared with are not alphabetical, so
// those checks pin the order of the fields as well as their presence.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Returns a pointer into `roster`, valid only while that object lives and is not changed, or null
// when nobody has the name. Rosters arrive over time, so the predicates test the pointer before
// reading through it.
const Json* player(const Json& roster, const std::string& name) {
    for (const auto& p : roster["players"])
        if (p["name"] == name) return &p;
    return nullptr;
}

// Takes the earliest record of the type and ignores later ones, so a test expecting several must
// count them separately. With no such record the result is a JSON null, which fails a comparison
// with an object.
Json first_fields(ClientRun& client, const std::string& type) {
    for (const auto& r : client.events.all())
        if (r.type() == type) return r.fields();
    return nullptr;
}

// Signs a raw client in to the party with the code, reading its `ready`.
Json raw_sign_in(RawClient& raw, const std::string& name, const std::string& login, const std::string& password,
                 const Json& party) {
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed connection is
    // recorded here and the function still goes on to send and read.
    EXPECT_TRUE(raw.connect());
    raw.send(RawClient::auth(name, login, password, party));
    // The reply may be a refusal as well as `ready`, and callers tell them apart by `type` or
    // `code`.
    return raw.read();
}

TEST_F(PartyServerTest, CreateJoinByCodeRosterAndLeave) {
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    // Waiting for the connected state first matters: the party read on the next line is only known
    // once the server has accepted the sign-in.
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    Json party = ana.party();
    ASSERT_TRUE(party.is_object());
    EXPECT_EQ(party["world"], "Aurera");
    EXPECT_EQ(party["hunt"], "Asura Palace");
    // The loop has no break, so `account` ends as the last status reported, unlike first_fields(),
    // which stops at the first.
    Json account;
    for (const auto& r : ana.events.all())
        if (r.type() == "account_status") account = r.fields()["account"];
    EXPECT_EQ(keys(account), (std::vector<std::string>{"id", "email", "enabled", "auth_version", "max_sessions"}));
    EXPECT_EQ(account["email"], ANA_LOGIN);

    ClientRun bia(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, PartyRequest::join(party["code"].get<std::string>()));
    bia.start();
    ASSERT_TRUE(bia.events.wait_for("connection", 1, "Conectado"));
    // The whole object is compared: the member who joined by code must hold the same party
    // description as its creator.
    EXPECT_EQ(bia.party(), party);

    ASSERT_TRUE(ana.wait_roster([](const Json& r) { return r["players"].size() == 2; }));
    Json roster = ana.last_roster();
    EXPECT_EQ(roster["party_id"], party["id"]);
    EXPECT_EQ(roster["room_count"], 2);
    EXPECT_EQ(roster["players"][0]["name"], "Ana");
    EXPECT_EQ(roster["players"][1]["name"], "Bia");
    EXPECT_EQ(keys(roster["players"][1]),
              (std::vector<std::string>{"name", "online", "lagging", "rtt_ms", "last_seen_ms", "uptime_seconds",
                                        "avg_rtt_ms", "jitter_ms", "loss_pct"}));
    // Figures reported by Bia's heartbeats reach Ana's roster.
    ASSERT_TRUE(ana.wait_roster([](const Json& r) {
        const Json* b = player(r, "Bia");
        return b && (*b)["online"] == true && (*b)["avg_rtt_ms"].is_number_integer();
    }));
    ASSERT_TRUE(ana.events.wait_for("latency", 3));

    // Bia leaves for the lobby: Ana is told, and her roster shrinks.
    bia.change_party(PartyRequest::lobby());
    ASSERT_TRUE(ana.events.wait_for("player_left"));
    // Comparing the whole object also proves that the event carries nothing besides the name.
    EXPECT_EQ(first_fields(ana, "player_left"), (Json{{"name", "Bia"}}));
    ASSERT_TRUE(ana.wait_roster([](const Json& r) { return r["room_count"] == 1; }));
    // The lobby session is a plain connected one.
    ASSERT_TRUE(bia.events.wait_for("connection", 2, "Conectado"));
    EXPECT_TRUE(bia.party().is_null());
    // Moving to the lobby ends one session and opens another, and neither step may show up as an
    // account problem.
    EXPECT_EQ(EventLog::matching(ana.events.all(), "account_error"), 0u);
}

// Walks one member through lagging, stable, offline and reconnected as seen by a mate. Caio is a
// raw client so that the test picks his figures and decides exactly when he falls silent; he uses
// Bia's account, since a player name is not tied to a login.
TEST_F(PartyServerTest, LossOfSignalReturnLagAndCalm) {
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const std::string code = ana.party()["code"];

    RawClient caio(port());
    Json ready = raw_sign_in(caio, "Caio", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}});
    ASSERT_EQ(ready["type"], "ready") << ready.dump();
    EXPECT_EQ(ready["protocol_version"], 2);
    // The one-second timeout is what the offline checks further down rely on when they expect at
    // least 1000 ms of silence.
    EXPECT_EQ(ready["timeout_seconds"], 1);
    EXPECT_EQ(ready["party"]["code"], code);

    // Each heartbeat waits for the pong with its own number, so the server has handled one before
    // the next is sent. A failed ASSERT inside the lambda leaves only the lambda, not the test.
    auto beat = [&](int seq, int avg, double loss) {
        caio.send(Json{{"type", "heartbeat"},
                       {"seq", seq},
                       {"metrics", {{"rtt_ms", avg}, {"avg_rtt_ms", avg}, {"jitter_ms", 5}, {"loss_pct", loss}}}});
        Json pong = caio.read_type("pong");
        ASSERT_EQ(pong["seq"], seq);
    };
    int seq = 0;
    // Four slow heartbeats, numbered 1 to 4, are enough to raise the alert. Both round-trip
    // figures are 420, which is the value the event must report.
    for (int i = 0; i < 4; ++i) beat(++seq, 420, 0.0);
    ASSERT_TRUE(ana.events.wait_for("lagging"));
    EXPECT_EQ(first_fields(ana, "lagging"), (Json{{"name", "Caio"}, {"rtt", 420}}));
    ASSERT_TRUE(ana.wait_roster([](const Json& r) {
        const Json* c = player(r, "Caio");
        return c && (*c)["lagging"] == true;
    }));
    // The numbering goes on from 5 to 16. Twelve calm heartbeats bring the average back down, and
    // the alert must not have been raised a second time on the way.
    for (int i = 0; i < 12; ++i) beat(++seq, 35, 0.0);
    ASSERT_TRUE(ana.events.wait_for("stable"));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "lagging"), 1u);

    // Silence: Caio keeps the connection but sends nothing.
    ASSERT_TRUE(ana.events.wait_for("offline"));
    Json offline = first_fields(ana, "offline");
    EXPECT_EQ(offline["name"], "Caio");
    EXPECT_GE(offline["elapsed"].get<int>(), 1000);
    ASSERT_TRUE(ana.wait_roster([](const Json& r) {
        const Json* c = player(r, "Caio");
        // Both conditions have to hold in the same roster: the member is marked offline and his
        // age is already past the timeout.
        return c && (*c)["online"] == false && (*c)["last_seen_ms"].get<int>() >= 1000;
    }));
    // A single heartbeat, number 17, on the connection that was never closed is enough to bring
    // him back; no new sign-in is needed.
    beat(++seq, 35, 0.0);
    ASSERT_TRUE(ana.events.wait_for("reconnected"));
    ASSERT_TRUE(ana.wait_roster([](const Json& r) {
        const Json* c = player(r, "Caio");
        return c && (*c)["online"] == true;
    }));
}

// Members of one party on different network threads: each mate hears every
// change of the others once, in the order it happened.
TEST_F(PartyServerTest, MatesOnDifferentThreadsHearEachOthersChangesInOrder) {
    // With several network threads, an event caused on Caio's thread has to cross to the threads
    // serving Ana and Bia, which is where order could get lost or an event be delivered twice.
    _options.threads = 4;
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const std::string code = ana.party()["code"];
    ClientRun bia(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, PartyRequest::join(code));
    bia.start();
    ASSERT_TRUE(bia.events.wait_for("party_ready"));
    RawClient caio(port());
    ASSERT_EQ(
        raw_sign_in(caio, "Caio", SHARED_LOGIN, SHARED_PASSWORD, Json{{"action", "join"}, {"code", code}})["type"],
        "ready");
    // The set keeps everything from the thread mark to the end of the line, so lines from one
    // thread count once only while nothing variable follows the mark. Three distinct marks show
    // that the scenario really spans threads.
    std::set<std::string> threads;
    for (const auto& line : server_log()) {
        if (auto at = line.find("(thread "); at != std::string::npos) threads.insert(line.substr(at));
    }
    EXPECT_GE(threads.size(), 3u) << "the three connections share threads";

    int seq = 0;
    // Unlike the helper in the previous test, this one advances `seq` itself, so the pong is
    // compared with the number just sent.
    auto beat = [&](int avg) {
        caio.send(Json{{"type", "heartbeat"},
                       {"seq", ++seq},
                       {"metrics", {{"rtt_ms", avg}, {"avg_rtt_ms", avg}, {"jitter_ms", 5}, {"loss_pct", 0.0}}}});
        ASSERT_EQ(caio.read_type("pong")["seq"], seq);
    };
    for (int i = 0; i < 4; ++i) beat(420);
    // Both mates must have heard a change before the next one is provoked, so each step starts
    // from a known state.
    ASSERT_TRUE(ana.events.wait_for("lagging") && bia.events.wait_for("lagging"));
    for (int i = 0; i < 12; ++i) beat(35);
    ASSERT_TRUE(ana.events.wait_for("stable") && bia.events.wait_for("stable"));
    ASSERT_TRUE(ana.events.wait_for("offline") && bia.events.wait_for("offline"));
    beat(35);
    ASSERT_TRUE(ana.events.wait_for("reconnected") && bia.events.wait_for("reconnected"));
    // Comparing the full filtered list catches a missing, repeated or swapped event at once. Both
    // mates have already heard "reconnected", so the four expected entries are in by now.
    for (ClientRun* mate : {&ana, &bia}) {
        std::vector<std::string> heard;
        for (const auto& record : mate->events.all()) {
            const std::string type(record.type());
            if (type == "lagging" || type == "stable" || type == "offline" || type == "reconnected")
                heard.push_back(type);
        }
        EXPECT_EQ(heard, (std::vector<std::string>{"lagging", "stable", "offline", "reconnected"}));
    }
}

// Ana's account allows one session, so the newer sign-in wins. The shared account allows several,
// so its two clients must live side by side.
TEST_F(PartyServerTest, ASecondSignInReplacesTheFirstUnlessTheAccountIsShared) {
    start_server();
    ClientRun first(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    first.start();
    ASSERT_TRUE(first.events.wait_for("connection", 1, "Conectado"));
    ClientRun second(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    second.start();
    ASSERT_TRUE(second.events.wait_for("connection", 1, "Conectado"));
    // The older client must show the specific reason, not just a lost connection, so that its user
    // knows why the session ended.
    ASSERT_TRUE(first.events.wait_for("connection", 1, "Sua conta entrou em outro computador."));
    // A refusal: the replaced client waits for its user instead of fighting back.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // One "Conectando..." on each side means one attempt each. If the replaced client retried by
    // itself, the two would keep throwing each other out and these counts would grow.
    EXPECT_EQ(EventLog::matching(first.events.all(), "connection", "Conectando..."), 1u);
    EXPECT_EQ(EventLog::matching(second.events.all(), "connection", "Conectando..."), 1u);

    ClientRun shared_a(port(), "Teste A", SHARED_LOGIN, SHARED_PASSWORD, PartyRequest::lobby());
    ClientRun shared_b(port(), "Teste B", SHARED_LOGIN, SHARED_PASSWORD, PartyRequest::lobby());
    shared_a.start();
    ASSERT_TRUE(shared_a.events.wait_for("connection", 1, "Conectado"));
    shared_b.start();
    ASSERT_TRUE(shared_b.events.wait_for("connection", 1, "Conectado"));
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // The first shared client still shows its single attempt after the second has signed in, so it
    // was neither replaced nor reconnected.
    EXPECT_EQ(EventLog::matching(shared_a.events.all(), "connection", "Conectando..."), 1u);
    EXPECT_TRUE(shared_a.events.wait_for("latency", 5));
}

TEST_F(PartyServerTest, WrongPasswordIsRefusedAndTheLoginIsRateLimited) {
    start_server();
    ClientRun wrong(port(), "Ana", ANA_LOGIN, "senha-errada-1", PartyRequest::lobby());
    wrong.start();
    ASSERT_TRUE(wrong.events.wait_for("account_error"));
    EXPECT_EQ(first_fields(wrong, "account_error"),
              (Json{{"code", "invalid_credentials"}, {"message", "Login ou senha incorretos."}}));
    // The client is stopped first so that it cannot add another attempt while the refusals are
    // being counted.
    wrong.stop();
    // On a loaded machine the client may have given up waiting and tried
    // once more: count what the server refused once its connections are gone.
    for (int i = 0; i < 200 && _server->stats().open_connections > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    int refused = 0;
    // Each comparison yields 0 or 1, so the sum is the number of log lines that report a refused
    // password.
    for (const auto& line : server_log()) refused += line.find("refused: invalid_credentials") != std::string::npos;
    ASSERT_GE(refused, 1);

    // More wrong attempts fill the login's bucket of eight.
    for (int i = refused; i < 8; ++i) {
        RawClient raw(port());
        EXPECT_EQ(raw_sign_in(raw, "Ana", ANA_LOGIN, "senha-errada-1", Json{{"action", "lobby"}})["code"],
                  "invalid_credentials");
    }
    RawClient raw(port());
    // This attempt carries the correct password and is still turned away, which shows that a full
    // bucket blocks the login itself and not just wrong guesses.
    Json answer = raw_sign_in(raw, "Ana", ANA_LOGIN, ANA_PASSWORD, Json{{"action", "lobby"}});
    EXPECT_EQ(
        answer,
        (Json{{"type", "error"}, {"code", "rate_limited"}, {"message", "Muitas tentativas. Aguarde até 15 minutos."}}));
    EXPECT_TRUE(raw.wait_closed(std::chrono::seconds(5)));
    // The wrong password contains this word, so a log line that quoted it would be caught here.
    for (const auto& line : server_log()) EXPECT_EQ(line.find("senha"), std::string::npos) << line;
}

// One row of the refusal table: a change that spoils an otherwise valid sign-in, and the error
// code it must produce.
struct RefusalCase {
    // Becomes part of the test's name, so it has to be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    Json auth_change;  // merged into a valid auth
    std::string code;
};

// Joins the server fixture with a table parameter. Each row runs as its own test with a fresh
// fixture and server, so refusals in one row cannot affect another.
class HandshakeRefusalTest : public ServerFixture, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(HandshakeRefusalTest, AnswersWithAnErrorAndCloses) {
    start_server();
    RawClient raw(port());
    ASSERT_TRUE(raw.connect());
    Json auth = RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, Json{{"action", "lobby"}});
    // update() replaces whole top-level values: a row that changes `party` drops the valid party
    // entirely instead of merging into it. It cannot remove a key either, so the row with a null
    // protocol version sends an explicit null.
    auth.update(GetParam().auth_change);
    raw.send(auth);
    Json answer = raw.read();
    EXPECT_EQ(answer["type"], "error");
    EXPECT_EQ(answer["code"], GetParam().code);
    // Only the presence of a message is required, so its wording can change without touching the
    // table; the code is the part that is pinned.
    EXPECT_TRUE(answer["message"].is_string() && !answer["message"].get<std::string>().empty());
    EXPECT_TRUE(raw.wait_closed(std::chrono::seconds(5)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, HandshakeRefusalTest,
    ::testing::Values(
        RefusalCase{"not_auth_first", Json{{"type", "heartbeat"}}, "bad_request"},
        RefusalCase{"protocol_1", Json{{"protocol_version", 1}}, "protocol_version"},
        RefusalCase{"protocol_absent", Json{{"protocol_version", nullptr}}, "protocol_version"},
        RefusalCase{"protocol_3_newer", Json{{"protocol_version", 3}}, "protocol_version"},
        RefusalCase{"name_41_code_points", Json{{"player_name", std::string(41, 'a')}}, "invalid_name"},
        RefusalCase{"name_blank", Json{{"player_name", "   "}}, "invalid_name"},
        RefusalCase{"party_unknown_action", Json{{"party", {{"action", "steal"}}}}, "invalid_party"},
        RefusalCase{"party_bad_code", Json{{"party", {{"action", "join"}, {"code", "ABCD0000"}}}}, "invalid_party"},
        RefusalCase{"party_not_found", Json{{"party", {{"action", "join"}, {"code", "ZZZZ2222"}}}}, "party_not_found"},
        RefusalCase{"unknown_login", Json{{"email", "ninguem@example.com"}}, "invalid_credentials"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PartyServerTest, RoomFullNameInUseAndPartyRateLimit) {
    // Three requests per account make the limit reachable in a short test. Refused joins count
    // too: Bia's account spends one on the taken name, one on the full room and one on an unknown
    // code, and the fourth is refused for its rate.
    _options.party.party_requests = 3;
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const Json join{{"action", "join"}, {"code", ana.party()["code"]}};

    RawClient same_name(port());
    // The name belongs to Ana, who signed in with another account, so Bia's account may not take
    // it.
    EXPECT_EQ(raw_sign_in(same_name, "Ana", BIA_LOGIN, BIA_PASSWORD, join)["code"], "name_in_use");

    // Four more accounts fill the other four seats; the sixth player finds no room.
    std::vector<std::unique_ptr<RawClient>> seats;
    // Separate accounts are needed because one account holds only one seat in a party. They are
    // created while the server is running, and their clients are kept in `seats` so that the
    // connections stay open when the sixth player tries.
    for (int i = 2; i <= 5; ++i) {
        const std::string login = "jogador" + std::to_string(i);
        _store->create(login, "senha-do-" + login + "-1");
        seats.push_back(std::make_unique<RawClient>(port()));
        EXPECT_EQ(raw_sign_in(*seats.back(), "P" + std::to_string(i), login, "senha-do-" + login + "-1", join)["type"],
                  "ready");
    }
    RawClient sixth(port());
    EXPECT_EQ(raw_sign_in(sixth, "Sexto", BIA_LOGIN, BIA_PASSWORD, join)["code"], "room_full");

    // Bia has used one request on name_in_use and one on room_full.
    RawClient guess1(port()), guess2(port());
    // The third request is still within the limit, so the server looks the code up and says that
    // it does not exist. The next guess gets the rate error instead, which tells the sender
    // nothing about the code.
    EXPECT_EQ(
        raw_sign_in(guess1, "Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", "ZZZZ2222"}})["code"],
        "party_not_found");
    EXPECT_EQ(
        raw_sign_in(guess2, "Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", "ZZZZ3333"}})["code"],
        "party_rate_limited");
}

// Bia's link stalls or drops; another account asks for her name meanwhile.
class SeatOwnerTest : public ServerFixture, public ::testing::WithParamInterface<const char*> {};

// A seat belongs to the account that took it, even while its holder is offline. Another account
// asking for the name is refused, and the owner gets the same seat back.
TEST_P(SeatOwnerTest, ANameHeldByAnAbsentMemberIsNotHandedOver) {
    // Copied into a std::string so that the comparison below looks at the text; comparing two
    // `const char*` would compare addresses.
    const std::string how = GetParam();
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const Json join{{"action", "join"}, {"code", ana.party()["code"]}};

    auto bia = std::make_unique<RawClient>(port());
    ASSERT_EQ(raw_sign_in(*bia, "Bia", BIA_LOGIN, BIA_PASSWORD, join)["type"], "ready");
    // Destroying the client closes its socket. In the "stalled" case the connection stays open and
    // simply sends nothing, and both ways must end in the same offline notice.
    if (how == "dropped") bia.reset();
    ASSERT_TRUE(ana.events.wait_for("offline"));

    RawClient stranger(port());
    EXPECT_EQ(raw_sign_in(stranger, "Bia", SHARED_LOGIN, SHARED_PASSWORD, join)["code"], "name_in_use");
    EXPECT_TRUE(stranger.wait_closed(std::chrono::seconds(5)));
    // The refused sign-in must not count as a sign of life from the member whose name was asked
    // for.
    EXPECT_EQ(EventLog::matching(ana.events.all(), "reconnected"), 0u);

    // Bia herself comes back to her seat on a new connection.
    RawClient back(port());
    // Same name and same account, so this is a return and not a new member. In the "stalled" case
    // the earlier connection is still open when it happens.
    ASSERT_EQ(raw_sign_in(back, "Bia", BIA_LOGIN, BIA_PASSWORD, join)["type"], "ready");
    ASSERT_TRUE(ana.events.wait_for("reconnected"));
    ASSERT_TRUE(ana.wait_roster([](const Json& r) {
        const Json* b = player(r, "Bia");
        // A count of 2 shows that she got her old seat back and did not take a third one.
        return r["room_count"] == 2 && b && (*b)["online"] == true;
    }));
}

INSTANTIATE_TEST_SUITE_P(Link, SeatOwnerTest, ::testing::Values("stalled", "dropped"));

// The shared account may hold several sessions in the lobby, but inside a party it still gets a
// single seat. Changing the player name must not be a way to fill the room.
TEST_F(PartyServerTest, OneAccountHoldsOneSeatWhateverItsNames) {
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const Json join{{"action", "join"}, {"code", ana.party()["code"]}};

    // One account signs in four times under four names; each newer session
    // takes the same seat and the older one is told it was replaced.
    std::unique_ptr<RawClient> older;
    for (int i = 2; i <= 5; ++i) {
        auto session = std::make_unique<RawClient>(port());
        ASSERT_EQ(raw_sign_in(*session, "P" + std::to_string(i), SHARED_LOGIN, SHARED_PASSWORD, join)["type"], "ready");
        // The first round has no earlier session to check. After that, the replaced client must
        // first be told why and then see its connection close.
        if (older) {
            EXPECT_EQ(older->read_type("replaced")["type"], "replaced");
            EXPECT_TRUE(older->wait_closed(std::chrono::seconds(5)));
        }
        older = std::move(session);
    }
    // Closes the last session, P5's. Its seat stays taken: the room still counts Ana and P5, and
    // nobody is reported as having left.
    older.reset();
    ASSERT_TRUE(ana.wait_roster([](const Json& r) { return r["room_count"] == 2 && r["players"][1]["name"] == "P5"; }));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "player_left"), 0u);

    // The next player finds a free seat, even under a name the account gave up.
    RawClient bia(port());
    EXPECT_EQ(raw_sign_in(bia, "P2", BIA_LOGIN, BIA_PASSWORD, join)["type"], "ready");
    // Three seats: Ana, the absent P5 and the new player. P2 was free because that account had
    // since changed its name.
    ASSERT_TRUE(ana.wait_roster([](const Json& r) { return r["room_count"] == 3; }));
}

TEST_F(PartyServerTest, AHeartbeatFloodIsPacedAndRaisesNoAlertStorm) {
    // The product's pace and spacing.
    _options.heartbeats_per_second = ServerOptions{}.heartbeats_per_second;
    _options.heartbeat_burst = ServerOptions{}.heartbeat_burst;
    _options.party.lag_change_spacing_ms = party::PartySettings{}.lag_change_spacing_ms;
    // The bounds further down are written with the numbers 10, 20 and 3 s. If a default changes,
    // the test stops here rather than judging against outdated limits.
    ASSERT_EQ(_options.heartbeats_per_second, 10);
    ASSERT_EQ(_options.heartbeat_burst, 20);
    ASSERT_EQ(_options.party.lag_change_spacing_ms, 3000);
    start_server();
    // Ana keeps the client's own pace, so every heartbeat the server drops is the flood's.
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    // One heartbeat every 200 ms is five a second, half of what the server allows.
    ana.heartbeat_every(std::chrono::milliseconds(200));
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const std::string code = ana.party()["code"];
    RawClient flood(port());
    ASSERT_EQ(raw_sign_in(flood, "Fura", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}})["type"],
              "ready");

    // Heartbeats as fast as the socket takes them, three bad and ten good in
    // turn: on a server that answers every one, that is a lag alert and a calm
    // notice to each mate every thirteen lines.
    constexpr int SENT = 2600;
    std::string block;
    for (int seq = 1; seq <= SENT; ++seq) {
        // Numbers 1 to 3 report 900 and 4 to 13 report 20, then 14 starts the next round. The 2600
        // heartbeats make 200 such rounds.
        const int avg = (seq - 1) % 13 < 3 ? 900 : 20;
        block += encode_message(
            Json{{"type", "heartbeat"},
                 {"seq", seq},
                 {"metrics", {{"rtt_ms", avg}, {"avg_rtt_ms", avg}, {"jitter_ms", 1}, {"loss_pct", 0.0}}}});
    }
    const auto start = std::chrono::steady_clock::now();
    // Everything goes out in one call, so the pace is set by the server and not by this test.
    flood.send_line(block);
    // Pongs until the server has dealt with every line and none is on its way.
    std::uint64_t pongs = 0;
    // Limits the wait to 30 s, so lost heartbeats end in a failed check below and not in an
    // endless loop.
    const auto deadline = start + std::chrono::seconds(30);
    for (;;) {
        // A null reply means that 500 ms passed without a pong. Only then is the total checked, so
        // the loop ends when answered and dropped heartbeats add up to everything sent, or when
        // time is up.
        if (!flood.read_type("pong", std::chrono::milliseconds(500)).is_null()) {
            ++pongs;
        } else if (pongs + _server->stats().dropped_heartbeats.load() >= SENT ||
                   std::chrono::steady_clock::now() > deadline) {
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Nothing is answered past ten a second (with twenty of room), and every
    // heartbeat left unanswered is counted.
    EXPECT_LE(pongs, 20 + 10 * seconds + 1);
    // The drop counter covers the whole server, so the sum only works out because Ana's heartbeats
    // stay under the pace.
    EXPECT_EQ(pongs + _server->stats().dropped_heartbeats.load(), static_cast<std::uint64_t>(SENT));
    EXPECT_TRUE(logged("heartbeats faster than the pace"));
    // Fura's lag state changes at most once every 3 s, and her state lines in
    // the log come at most once a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto all = ana.events.all();
    // One change at once, one for every 3 s elapsed and one for rounding: over 3 s that is at most
    // three notices, against two per round if every heartbeat were answered.
    EXPECT_LE(EventLog::matching(all, "lagging") + EventLog::matching(all, "stable"), 1 + seconds / 3 + 1);
    std::size_t state_lines = 0;
    // Counts every line that carries her quoted name, whatever it reports, which is why the bound
    // below allows a few more than one a second.
    for (const auto& line : server_log()) state_lines += line.find("\"Fura\"") != std::string::npos;
    EXPECT_LE(state_lines, 2 + seconds + 1);
    EXPECT_EQ(EventLog::matching(all, "server_down"), 0u);
}

TEST_F(PartyServerTest, ClientBytesCannotForgeOrSwellTheLog) {
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const Json join{{"action", "join"}, {"code", ana.party()["code"]}};

    // Has the shape of a genuine log entry. If a smuggled character were taken as a line break,
    // this text would stand on a line of its own and look like a real sign-in.
    const std::string forged = "2026-12-15T06:42:56.123Z  #1  signed in as admin";
    // One malformed message and the text that must then be found in the log. The first five rows
    // look for the escaped form of their character; the last two look for a general part of the
    // log entry.
    struct Attack {
        const char* name;
        std::string line;
        std::string shows;  // how the log shows the smuggled character
    };
    // Each breaks the JSON with a raw control character at the end of a
    // string, so the parser's complaint quotes the whole string.
    const std::vector<Attack> attacks = {
        {"next_line", "{\"type\": \"x\", \"a\": \"b\xC2\x85" + forged + "\x01\"}", "\\u0085"},
        {"line_separator", "{\"type\": \"x\", \"a\": \"b\xE2\x80\xA8" + forged + "\x01\"}", "\\u2028"},
        {"paragraph_separator", "{\"type\": \"x\", \"a\": \"b\xE2\x80\xA9" + forged + "\x01\"}", "\\u2029"},
        {"eight_bit_csi", "{\"type\": \"x\", \"a\": \"b\xC2\x9B" + std::string("2J") + forged + "\x01\"}", "\\u009b"},
        {"lone_csi_byte", "{\"type\": \"x\", \"a\": \"b\x9B" + forged + "\"}", "\\x9b"},
        {"escape_sequence", "{\"type\": \"x\", \"a\": \"b\x1B[2J" + forged + "\"}", "malformed line"},
        {"sixty_thousand_digits", "{\"type\": \"heartbeat\", \"seq\": " + std::string(60000, '7') + "}", "bytes)"},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        RawClient raw(port());
        // Bia's account signs in again for each row and gets its own seat back, so the party does
        // not fill up as the rows go by.
        ASSERT_EQ(raw_sign_in(raw, "Bia", BIA_LOGIN, BIA_PASSWORD, join)["type"], "ready");
        // The row of 60000 digits stays below the 65536-byte line limit on purpose, so it is
        // rejected by the parser and not for its length.
        raw.send_line(attack.line + "\n");
        EXPECT_TRUE(raw.wait_closed(std::chrono::seconds(5)));
        EXPECT_TRUE(logged(attack.shows));
    }
    // Every line of this log is plain ASCII once escaped.
    for (const auto& line : server_log()) {
        SCOPED_TRACE(line.substr(0, 300));
        // Shows that long input is cut: the 60000 digits would otherwise make a line a hundred
        // times this size.
        EXPECT_LE(line.size(), 600u);
        for (std::size_t i = 0; i < line.size(); ++i) {
            // Plain char may be signed; the cast makes bytes from 0x80 up print as 128 to 255 and
            // not as negative numbers.
            const auto c = static_cast<unsigned char>(line[i]);
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "byte " << int(c) << " at " << i;
            // Stops at the first bad byte, so a broken line gives one failure and not hundreds.
            if (c < 0x20 || c >= 0x7F) break;
        }
    }
    EXPECT_EQ(EventLog::matching(ana.events.all(), "connection", "Conectando..."), 1u);

    // A player name is the client's text too: quoted, so it cannot pass for
    // the rest of the line.
    RawClient caio(port());
    ASSERT_EQ(raw_sign_in(caio, "Caio, party ZZZZZZ", SHARED_LOGIN, SHARED_PASSWORD, Json{{"action", "lobby"}})["type"],
              "ready");
    EXPECT_TRUE(logged("player \"Caio, party ZZZZZZ\", lobby"));
}

struct QuoteCase {
    const char* name;
    // Some literals in the table are split in two because a hex escape swallows every hex digit
    // after it: "\x85b" would be read as one oversized value, not as the byte 0x85 followed by
    // "b".
    std::string sent;
    // The complete expected result, with the surrounding quotes and, for text that was cut, the
    // note with its full size.
    std::string logged;
};

class QuotedTextTest : public ::testing::TestWithParam<QuoteCase> {};

// GoogleTest finds this overload by the type's namespace and prints the row's name. Without it, a
// failure would show the struct as raw bytes.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.name; }

TEST_P(QuotedTextTest, ClientTextIsOneShortLineOfItsOwn) {
    EXPECT_EQ(party::quoted_text(GetParam().sent), GetParam().logged);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, QuotedTextTest,
    ::testing::Values(
        QuoteCase{"plain", "Bia", "\"Bia\""},
        QuoteCase{"accents_and_emoji", "Jo\xC3\xA3o \xF0\x9F\x8F\xB9", "\"Jo\xC3\xA3o \xF0\x9F\x8F\xB9\""},
        QuoteCase{"line_feed_and_return", "a\nb\rc", "\"a\\u000ab\\u000dc\""},
        QuoteCase{"escape_and_delete", "\x1B[2J\x7F", "\"\\u001b[2J\\u007f\""},
        QuoteCase{"next_line", "a\xC2\x85" "b", "\"a\\u0085b\""},
        QuoteCase{"eight_bit_csi", "\xC2\x9B" "2J", "\"\\u009b2J\""},
        QuoteCase{"line_and_paragraph_separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "\"a\\u2028b\\u2029\""},
        QuoteCase{"bytes_that_are_not_utf8", "\x9B\xC0\xAF\xED\xA0\x80\xE2\x80", "\"\\x9b\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x80\""},
        QuoteCase{"quotes_and_backslashes", "say \"\\u0085\"", "\"say \\\"\\\\u0085\\\"\""},
        QuoteCase{"sixty_thousand_digits", std::string(60000, '7'), "\"" + std::string(200, '7') + "\"... (60000 bytes)"},
        QuoteCase{"cut_between_characters", std::string(199, 'a') + "\xC3\xA3", "\"" + std::string(199, 'a') + "\"... (201 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(ServerLogLine, StaysOneLineOfBoundedLength) {
    std::vector<std::string> lines;
    // The log hands each finished line to this callback as a view, so the text is copied into the
    // vector to outlive the call.
    party::ServerLog log([&](std::string_view line) { lines.emplace_back(line); });
    // The literal is split before "c" because that letter is a hex digit and would be read as part
    // of the escape before it.
    log.line(7,
             "a\nb\xE2\x80\xA8"
             "c");
    log.line(0, std::string(5000, 'x'));
    ASSERT_EQ(lines.size(), 2u);
    // Only the end of the line is compared, so whatever stands before the connection number is
    // left open.
    EXPECT_TRUE(lines[0].ends_with("  #7  a\\u000ab\\u2028c")) << lines[0];
    // The spare 100 bytes cover what is added around the cut text. The closing note gives the
    // original 5000 bytes, not the length that was kept.
    EXPECT_LT(lines[1].size(), party::MAX_LOG_LINE_BYTES + 100);
    EXPECT_TRUE(lines[1].ends_with("... (cut, 5000 bytes)")) << lines[1];
}

TEST_F(PartyServerTest, ADisabledAccountLosesItsSession) {
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    // Changes the account in the store while the session is open; the server must act on it
    // without waiting for the next sign-in.
    _store->set_enabled(ANA_LOGIN, false);
    ASSERT_TRUE(ana.events.wait_for("account_error"));
    EXPECT_EQ(first_fields(ana, "account_error")["code"], "session_revoked");
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Sessão encerrada. Entre novamente na sua conta."));
}

TEST_F(PartyServerTest, AClientThatStopsReadingIsDroppedAndHurtsNoOne) {
    // A bound this small is passed quickly once rosters pile up for a client that does not read
    // them.
    _options.limits.send_queue_bytes = 64 * 1024;
    // Rosters as fast as they are asked for fill the queue quickly.
    _options.rosters_per_second = _options.roster_burst = 1e6;
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const std::string code = ana.party()["code"];

    RawClient greedy(port());
    ASSERT_EQ(raw_sign_in(greedy, "Guloso", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}})["type"],
              "ready");
    // Tens of megabytes of rosters asked for and never read.
    greedy.flood("{\"type\": \"roster_request\"}\n", 100000);
    ASSERT_TRUE(logged("client not reading"));
    // Exactly one: the greedy client was dropped and Ana was not.
    EXPECT_EQ(_server->stats().dropped_not_reading.load(), 1u);

    // Ana's session never noticed.
    const auto latencies = EventLog::matching(ana.events.all(), "latency");
    ASSERT_TRUE(ana.events.wait_for("latency", latencies + 10));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "server_down"), 0u);
    EXPECT_EQ(EventLog::matching(ana.events.all(), "connection", "Conectando..."), 1u);

    // A player name is the client's text too: quoted, so it cannot pass for
    // the rest of the line.
    RawClient caio(port());
    ASSERT_EQ(raw_sign_in(caio, "Caio, party ZZZZZZ", SHARED_LOGIN, SHARED_PASSWORD, Json{{"action", "lobby"}})["type"],
              "ready");
    EXPECT_TRUE(logged("player \"Caio, party ZZZZZZ\", lobby"));
}

TEST_F(PartyServerTest, AClientThatKeepsReadingStaysPastManyTimesItsQueueBound) {
    // Only what is queued and not yet written counts against the bound.
    _options.limits.send_queue_bytes = 4096;
    // Each roster is asked for once the last one came: as fast as the link goes.
    _options.rosters_per_second = _options.roster_burst = 1e6;
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const std::string code = ana.party()["code"];

    RawClient reader(port());
    ASSERT_EQ(raw_sign_in(reader, "Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}})["type"],
              "ready");
    std::size_t received = 0;
    // Goes on until 40 times 4096, or 163840, bytes of rosters have arrived. If the server counted
    // everything ever sent, the client would be dropped in the first fortieth of this.
    while (received < 40 * _options.limits.send_queue_bytes) {
        reader.send(Json{{"type", "roster_request"}});
        Json roster = reader.read_type("roster");
        // Also ends the loop when the connection is lost, since a missing roster adds too little
        // for the total to be reached.
        ASSERT_EQ(roster["type"], "roster") << "after " << received << " bytes";
        received += roster.dump().size();
    }
    // A heartbeat answered after all that traffic shows that the connection is still in normal
    // use.
    reader.send(Json{{"type", "heartbeat"}, {"seq", 7}});
    EXPECT_EQ(reader.read_type("pong")["seq"], 7);
    EXPECT_EQ(_server->stats().dropped_not_reading.load(), 0u);
    for (const auto& line : server_log()) EXPECT_EQ(line.find("client not reading"), std::string::npos) << line;
}

TEST_F(PartyServerTest, TheSilenceLimitCountsFromTheLastLineRead) {
    _options.limits.silence = std::chrono::milliseconds(2000);
    start_server();
    // The quiet one first: a sign-in's key derivation can outlast the limit
    // on a slow machine, and the talker must not wait through one silent.
    RawClient quiet(port());
    ASSERT_EQ(raw_sign_in(quiet, "Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "lobby"}})["type"], "ready");
    RawClient talker(port());
    ASSERT_EQ(raw_sign_in(talker, "Ana", ANA_LOGIN, ANA_PASSWORD, Json{{"action", "lobby"}})["type"], "ready");

    // Three times the limit of steady talk, a line every 0.4 s.
    const auto talk_until = std::chrono::steady_clock::now() + 3 * _options.limits.silence;
    int seq = 0;
    while (std::chrono::steady_clock::now() < talk_until) {
        talker.send(Json{{"type", "heartbeat"}, {"seq", ++seq}});
        Json pong = talker.read_type("pong");
        ASSERT_EQ(pong["seq"], seq) << "closed after " << seq << " heartbeats";
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    // The one that said nothing since its sign-in is long gone.
    EXPECT_TRUE(quiet.wait_closed(std::chrono::milliseconds(100)));

    // Now the talker stops: half the limit later it is still there, and it
    // is closed once the limit has passed.
    talker.send(Json{{"type", "heartbeat"}, {"seq", ++seq}});
    ASSERT_EQ(talker.read_type("pong")["seq"], seq);
    // Closing within half the limit would mean that the clock was not restarted by the last line.
    // The wait after this is generous because only the closing itself matters there.
    EXPECT_FALSE(talker.wait_closed(_options.limits.silence / 2));
    EXPECT_TRUE(talker.wait_closed(std::chrono::seconds(10)));
    EXPECT_TRUE(logged("silent for too long"));
}

// A line dripped a byte at a time never counts as silence, but it must be
// complete within its own bound from its first byte.
TEST_F(PartyServerTest, ALineDrippedByteByByteIsClosedAtItsBound) {
    _options.limits.line_time = std::chrono::milliseconds(1500);
    start_server();
    RawClient dripper(port());
    ASSERT_EQ(raw_sign_in(dripper, "Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "lobby"}})["type"], "ready");
    // Whole lines sent slowly are fine; only the unfinished one is timed.
    for (int seq = 1; seq <= 3; ++seq) {
        dripper.send(Json{{"type", "heartbeat"}, {"seq", seq}});
        ASSERT_EQ(dripper.read_type("pong")["seq"], seq);
        // Three pauses of 700 ms make 2.1 s, longer than the 1.5 s bound, so a timer that ran
        // across complete lines would fail here.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
    }
    const std::string line = encode_message(Json{{"type", "heartbeat"}, {"seq", 4}});
    bool closed = false;
    // Stops one byte short, so the line is never completed. At up to 200 ms a byte, the bound
    // should be reached after about eight bytes, and each byte arriving must not restart the
    // timer.
    for (std::size_t i = 0; i + 1 < line.size() && !closed; ++i) {
        dripper.send_line(line.substr(i, 1));
        closed = dripper.wait_closed(std::chrono::milliseconds(200));
    }
    // Before its last byte, which would have come after 6 s.
    EXPECT_TRUE(closed);
    EXPECT_TRUE(logged("line not finished in time"));
}

TEST_F(PartyServerTest, SilentMalformedAndOversizedConnectionsAreClosedAlone) {
    // Long enough for two sign-ins' key derivations on a busy machine.
    _options.limits.first_line = std::chrono::milliseconds(2500);
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const Json join{{"action", "join"}, {"code", ana.party()["code"]}};

    RawClient silent(port());
    ASSERT_TRUE(silent.connect());
    // Nothing was sent, so the first-line limit of 2.5 s closes this connection; the 5 s wait
    // leaves a margin.
    EXPECT_TRUE(silent.wait_closed(std::chrono::seconds(5)));

    RawClient malformed(port());
    ASSERT_EQ(raw_sign_in(malformed, "Bia", BIA_LOGIN, BIA_PASSWORD, join)["type"], "ready");
    // The line is complete but its JSON breaks off after the colon, so it is the parser that
    // rejects it.
    malformed.send_line("{\"type\": \"heartbeat\", \"seq\": \n");
    EXPECT_TRUE(malformed.wait_closed(std::chrono::seconds(5)));

    RawClient oversized(port());
    ASSERT_EQ(raw_sign_in(oversized, "Caio", SHARED_LOGIN, SHARED_PASSWORD, join)["type"], "ready");
    // There is no line end, so the server must give up once more than 65536 bytes have come in and
    // not wait for the rest of the line.
    oversized.send_line("{\"type\": \"x\", \"pad\": \"" + std::string(70000, 'a'));
    EXPECT_TRUE(oversized.wait_closed(std::chrono::seconds(5)));

    const auto latencies = EventLog::matching(ana.events.all(), "latency");
    // Five further latency events show that closing the three other connections left Ana's
    // running.
    ASSERT_TRUE(ana.events.wait_for("latency", latencies + 5));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "connection", "Conectando..."), 1u);
    EXPECT_TRUE(logged("no sign-in in time"));
    EXPECT_TRUE(logged("malformed line"));
    EXPECT_TRUE(logged("line over 65536 bytes"));
}

TEST_F(PartyServerTest, LegacyModeSignsInWithTheRoomSecretOverPlainTcp) {
    // In this mode a shared room secret takes the place of accounts, which is why the clients
    // below have empty logins and passwords.
    _options.mode = "legacy";
    _options.room_secret = "segredo-da-sala";
    start_server();
    ClientRun ana(port(), "Ana", "", "", CREATE);
    ana.use_room_secret("segredo-da-sala");
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    EXPECT_EQ(ana.party()["world"], "Aurera");
    // The status event is still raised, but its account is null because nobody signed in with one.
    EXPECT_TRUE(first_fields(ana, "account_status")["account"].is_null());

    // The party code is the right one, so the refusal below can only come from the wrong secret.
    ClientRun intruder(port(), "Bia", "", "", PartyRequest::join(ana.party()["code"].get<std::string>()));
    intruder.use_room_secret("segredo-errado");
    intruder.start();
    ASSERT_TRUE(intruder.events.wait_for("account_error"));
    EXPECT_EQ(first_fields(intruder, "account_error")["code"], "invalid_credentials");
}

}  // namespace
}  // namespace wvl::test
