/*
 * Takes sessions through sign-in, heartbeats, party messages, reconnect and stop, and through
 * closures by the server. The tests steer the double and the fixture's settings, then compare the
 * client's events with the lines the double received, often in exact order. To show that messages
 * were dropped, several tests send a `ready` with a timeout after them on the same connection:
 * once its "alerta em" status appears, the earlier lines have been handled and a missing event is
 * really missing. Counts given to _events.wait_for are totals since the start of the test, not new
 * occurrences.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "tests/link/link_fixture.h"

namespace wvl::test {
namespace {

using NetworkThreadTest = LinkFixture;

// The party that the last `party_ready` event carried.
Json ready_party(const std::vector<EventRecord>& records) {
    // Stays null without such an event, and is null too for a lobby sign-in, whose party_ready
    // carries no party.
    Json party;
    for (const auto& r : records)
        if (r.type() == "party_ready") party = r.fields()["party"];
    return party;
}

// Returns the keys in the order the object keeps them, so comparing with a list checks the order
// of fields as well as their names.
std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// The full course of one lobby session, from the first status to the leave.
TEST_F(NetworkThreadTest, SignInEmitsItsEventsInOrderAndStopLeavesOnce) {
    PartyServerDouble server;
    start(server);
    // A latency event needs an answered heartbeat, so by the second one the sign-in events are
    // complete.
    ASSERT_TRUE(_events.wait_for("latency", 2));

    auto records = _events.all();
    // With fewer than five events head stays empty, and the comparison fails instead of reading
    // past the end.
    std::vector<std::string> head(records.size() >= 5 ? 5 : 0);
    for (std::size_t i = 0; i < head.size(); ++i) head[i] = records[i].type();
    EXPECT_EQ(head,
              (std::vector<std::string>{"connection", "clear_roster", "account_status", "party_ready", "connection"}));
    EXPECT_EQ(records[0].fields(), Json::parse(R"({"connected": false, "text": "Conectando..."})"));
    EXPECT_EQ(records[2].fields()["account"]["login"], "ana@example.com");
    EXPECT_TRUE(records[3].fields()["party"].is_null());
    EXPECT_EQ(records[4].fields(), Json::parse(R"({"connected": true, "text": "Conectado"})"));
    // The generation comes from the settings, 7 in SetUp, and has to be stamped on events of every
    // type.
    for (const auto& record : records) EXPECT_EQ(record.generation, 7) << record.type();
    for (const auto& record : records) {
        if (record.type() != "latency") continue;
        EXPECT_EQ(keys(record.fields()), (std::vector<std::string>{"rtt_ms", "avg_rtt_ms", "jitter_ms", "loss_pct"}));
    }
    // Lobby: the double's rosters never come, and party-scoped lines are dropped.
    EXPECT_EQ(EventLog::matching(records, "roster"), 0u);

    auto lines = server.received();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_TRUE(line.message.is_object()) << line.line;  // no interleaved bytes
    EXPECT_EQ(lines[0].type(), "auth");
    EXPECT_EQ(keys(lines[0].message),
              (std::vector<std::string>{"type", "player_name", "protocol_version", "client_version",
                                        "client_instance_id", "party", "email", "password"}));
    // The id in auth is the one the thread object reports for itself.
    EXPECT_EQ(lines[0].message["client_instance_id"], _thread->instance_id());
    EXPECT_EQ(lines[0].message["client_version"], "6.5.1");
    ASSERT_TRUE(server.wait_until([](const auto& l) { return count_type(l, "roster_request") >= 2; }));
    // Taken again because the earlier copy may not hold the lines awaited just above.
    lines = server.received();
    // Heartbeats must count 1, 2, 3 without a gap or a repeat; the check moves on by one for each
    // heartbeat found.
    std::int64_t expected_seq = 1;
    for (const auto& line : lines) {
        if (line.type() == "heartbeat") {
            EXPECT_EQ(line.message["seq"], expected_seq++);
        }
    }

    stop_and_wait();
    // The thread has ended once its leave is written; the double may read it a moment later.
    ASSERT_TRUE(server.wait_until([](const auto& l) { return count_type(l, "leave") >= 1; }));
    lines = server.received();
    EXPECT_EQ(count_type(lines, "leave"), 1u);
    EXPECT_EQ(lines.back().type(), "leave");
    EXPECT_EQ(server.connections(), 1);
}

// Sends one line of each kind into a party session and compares all that comes out. Defaults fill
// in for missing fields, and lines that do not belong to the party leave no trace.
TEST_F(NetworkThreadTest, PartySessionPassesOnMessagesOfItsOwnPartyOnly) {
    _config.party = PartyRequest::join("ABCD2345");
    PartyServerDouble server;
    start(server);
    ASSERT_TRUE(_events.wait_for("roster"));
    auto records = _events.all();
    EXPECT_EQ(ready_party(records), Json::parse(R"({"id": "0123456789abcdef0123456789abcdef", "code": "ABCD2345",
        "world": "Aurera", "hunt": "TOTEM", "capacity": 5})"));

    const std::string id = DOUBLE_PARTY_ID;
    // Same id with its letters a to f in capitals, which must not match: ids are compared exactly.
    std::string upper = id;
    // The cast matters because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Dropped: another party, an id differing in case, no id, unknown type.
    server.send(
        Json{{"type", "player_lagging"}, {"party_id", "ffffffffffffffffffffffffffffffff"}, {"player_name", "X"}});
    server.send(Json{{"type", "player_left"}, {"party_id", upper}, {"player_name", "X"}});
    server.send(Json{{"type", "player_stable"}, {"player_name", "X"}});
    server.send(Json{{"type", "novidade"}, {"party_id", id}});
    // Passed on with their defaults.
    server.send(Json{{"type", "player_disconnected"}, {"party_id", id}, {"player_name", "Bia"}, {"elapsed_ms", 3200}});
    // Without a player_name the event names the player "Jogador".
    server.send(Json{{"type", "player_reconnected"}, {"party_id", id}});
    server.send(Json{{"type", "player_lagging"}, {"party_id", id}, {"player_name", "Bia"}, {"rtt_ms", 310}});
    // Without rtt_ms the event carries 0.
    server.send(Json{{"type", "player_stable"}, {"party_id", id}, {"player_name", "Bia"}});
    server.send(Json{{"type", "player_left"}, {"party_id", id}, {"player_name", "Bia"}});
    // No players and no count: the event gets an empty list and a room_count of 0.
    server.send(Json{{"type", "roster"}, {"party_id", id}});
    server.send(Json{{"type", "account_status"}});
    // Sent last on purpose: its status tells the test that the lines above are done. It also
    // brings the clear_roster that closes the expected list.
    server.send(Json{{"type", "ready"}, {"timeout_seconds", 9}});
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado · alerta em 9 s"));

    // Collects what the sent lines caused. Events up to the first "Conectado" belong to the
    // sign-in, latency and connection depend on timing, and the double's own rosters are told
    // apart by their single player, while the roster sent above has none.
    std::vector<EventRecord> member_events;
    bool after_connected = false;
    for (const auto& r : _events.all()) {
        if (r.type() == "connection" && r.fields().value("text", "") == "Conectado") after_connected = true;
        if (after_connected && r.type() != "latency" && r.type() != "connection" &&
            !(r.type() == "roster" && r.fields()["players"].size() == 1))
            member_events.push_back(r);
    }
    std::vector<std::pair<std::string, Json>> expected = {
        {"offline", Json::parse(R"({"name": "Bia", "elapsed": 3200})")},
        {"reconnected", Json::parse(R"({"name": "Jogador"})")},
        {"lagging", Json::parse(R"({"name": "Bia", "rtt": 310})")},
        {"stable", Json::parse(R"({"name": "Bia", "rtt": 0})")},
        {"player_left", Json::parse(R"({"name": "Bia"})")},
        {"roster", Json{{"players", Json::array()}, {"party_id", id}, {"room_count", 0}}},
        {"account_status", Json::parse(R"({"account": null})")},
        {"clear_roster", Json::object()},
    };
    // Checked first, so the loop below cannot index past the shorter list.
    ASSERT_EQ(member_events.size(), expected.size()) << Json(EventLog::types(member_events)).dump();
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(member_events[i].type(), expected[i].first);
        EXPECT_EQ(member_events[i].fields(), expected[i].second) << member_events[i].type();
    }
    EXPECT_EQ(server.connections(), 1);  // a later ready changes nothing else
}

TEST_F(NetworkThreadTest, ReconnectLeavesOnceAndStartsAtOnceFromSequenceOne) {
    // A back-off after the reconnect would outlast every wait below.
    _timings.retry_delay = std::chrono::seconds(60);
    PartyServerDouble server;
    start(server);
    ASSERT_TRUE(_events.wait_for("latency"));
    // Changed before reconnect is called, so that the next session already reads generation 8.
    change_config([](LinkSettings& c) { c.generation = 8; });
    _thread->reconnect();
    // Two sockets are read independently: wait for both the new session and the old leave.
    ASSERT_TRUE(server.wait_until([](const auto& lines) {
        bool new_session = false, old_leave = false;
        for (const auto& l : lines) {
            new_session = new_session || (l.connection == 2 && l.type() == "heartbeat");
            old_leave = old_leave || (l.connection == 1 && l.type() == "leave");
        }
        return new_session && old_leave;
    }));
    // Lines of both connections are mixed in this list; the connection number sorts them out
    // again.
    auto lines = server.received();
    std::size_t leaves_first = 0, leaves_second = 0;
    std::int64_t first_seq_second = 0;
    for (const auto& l : lines) {
        if (l.type() == "leave") (l.connection == 1 ? leaves_first : leaves_second)++;
        // Zero serves as "not seen yet", which works because a sequence starts at 1. A session
        // that went on counting from the first one would show a higher number here.
        if (l.connection == 2 && l.type() == "heartbeat" && first_seq_second == 0) first_seq_second = l.message["seq"];
    }
    EXPECT_EQ(leaves_first, 1u);
    EXPECT_EQ(leaves_second, 0u);
    EXPECT_EQ(first_seq_second, 1);
    // The first connection's last line is its leave.
    std::string last_of_first;
    for (const auto& l : lines)
        if (l.connection == 1) last_of_first = l.type();
    EXPECT_EQ(last_of_first, "leave");

    ASSERT_TRUE(_events.wait_for("connection", 2, "Conectado"));
    auto records = _events.all();
    // Reconnecting on request is a normal end and must not look like an outage.
    EXPECT_EQ(EventLog::matching(records, "server_down"), 0u);
    EXPECT_EQ(records.back().generation, 8);
    stop_and_wait();  // before the double goes: its end would start the long back-off
}

// A join is held to the code it asked for; a create has none to compare, so the party in `ready`
// is taken as it comes.
TEST_F(NetworkThreadTest, CreateTakesThePartyTheServerMade) {
    // The server picks the code of a new party: any valid party answers a create.
    _config.party = PartyRequest::create("00112233445566778899aabbccddeeff", "Auroria", "Baratinha");
    PartyServerDouble server;
    start(server);
    ASSERT_TRUE(_events.wait_for("roster"));
    auto records = _events.all();
    // World and hunt are those of the request, while id and code were chosen by the double.
    EXPECT_EQ(ready_party(records), Json::parse(R"({"id": "0123456789abcdef0123456789abcdef", "code": "ABCD2345",
        "world": "Auroria", "hunt": "Baratinha", "capacity": 5})"));
    EXPECT_EQ(EventLog::matching(records, "connection", "O servidor respondeu com uma PT diferente da solicitada."),
              0u);
    stop_and_wait();
}

// Without a party of its own the session has nothing to compare ids with, so a well-formed
// party_id must not let these lines through.
TEST_F(NetworkThreadTest, LobbyDropsPartyScopedMessagesEvenWithAPartyId) {
    PartyServerDouble server;
    start(server);
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado"));
    for (const char* type :
         {"roster", "player_left", "player_disconnected", "player_reconnected", "player_lagging", "player_stable"})
        server.send(Json{{"type", type}, {"party_id", DOUBLE_PARTY_ID}, {"player_name", "Bia"}, {"rtt_ms", 300}});
    // Read after all of them on the same stream.
    server.send(Json{{"type", "ready"}, {"timeout_seconds", 9}});
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado · alerta em 9 s"));
    auto types = EventLog::types(_events.all());
    for (const char* kind : {"roster", "player_left", "offline", "reconnected", "lagging", "stable"})
        EXPECT_EQ(std::count(types.begin(), types.end(), kind), 0) << kind;
}

// Sends four pongs of which only one may produce a latency event.
TEST_F(NetworkThreadTest, PongsAreMatchedByReadableSeqOnce) {
    PartyServerDouble server;
    server.answer_pongs(false);
    start(server);
    // Heartbeat 1 must be out before the pongs are sent, or the one meant to match would be
    // unknown too.
    ASSERT_TRUE(server.wait_until([](const auto& lines) { return count_type(lines, "heartbeat") >= 1; }));
    server.send(Json{{"type", "pong"}});                  // reads as 0: never sent
    server.send(Json{{"type", "pong"}, {"seq", 999}});    // never sent
    server.send(Json{{"type", "pong"}, {"seq", " 1 "}});  // text spelling heartbeat 1
    // Would match heartbeat 1 again if the previous pong had not already removed it from the
    // pending ones.
    server.send(Json{{"type", "pong"}, {"seq", 1.7}});    // cut to 1: answered already
    // A timeout given as text is read as well: "8" shows as 8 s.
    server.send(Json{{"type", "ready"}, {"timeout_seconds", "8"}});
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado · alerta em 8 s"));
    EXPECT_EQ(EventLog::matching(_events.all(), "latency"), 1u);
    EXPECT_EQ(EventLog::matching(_events.all(), "server_down"), 0u);
}

// The double's automatic pongs are off, so the only answer to heartbeat 1 is the late one sent by
// hand.
TEST_F(NetworkThreadTest, HeartbeatsUnansweredForTenSecondsAreForgotten) {
    // A long silence must not grow the pending heartbeats without end: once
    // more than ten seconds old they are dropped, so a late answer is ignored.
    _config.party = PartyRequest::join("ABCD2345");  // rosters keep the link busy meanwhile
    PartyServerDouble server;
    server.answer_pongs(false);
    start(server);
    ASSERT_TRUE(server.wait_until([](const auto& lines) { return count_type(lines, "heartbeat") >= 1; }));
    // A little over ten seconds, so heartbeat 1 has passed its age limit while later ones are
    // still pending.
    std::this_thread::sleep_for(std::chrono::milliseconds(10300));
    server.send(Json{{"type", "pong"}, {"seq", 1}});
    server.send(Json{{"type", "ready"}, {"timeout_seconds", 8}});
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado · alerta em 8 s"));
    EXPECT_EQ(EventLog::matching(_events.all(), "latency"), 0u);
    stop_and_wait();
}

// Shows that signing in again after an outage is not enough to bring the warning back; a session
// has to end normally in between.
TEST_F(NetworkThreadTest, ServerDownOnlyOnceUntilASessionEndsNormally) {
    PartyServerDouble server;
    start(server);
    // The number is the total so far, so each step asks for one more than the last.
    auto failures = [&](std::size_t n) {
        return _events.wait_for("connection", n, "Servidor indisponível · Servidor encerrou a conexão.");
    };
    auto connected = [&](std::size_t n) { return _events.wait_for("connection", n, "Conectado"); };
    ASSERT_TRUE(connected(1));
    server.close_current();
    ASSERT_TRUE(failures(1));
    ASSERT_TRUE(connected(2));  // retried after the pause
    server.close_current();
    ASSERT_TRUE(failures(2));
    ASSERT_TRUE(connected(3));
    // Two closures and one warning, although the client was connected again between them.
    EXPECT_EQ(EventLog::matching(_events.all(), "server_down"), 1u);

    _thread->reconnect();  // a normal end clears the warning
    ASSERT_TRUE(connected(4));
    server.close_current();
    ASSERT_TRUE(failures(3));
    // The reconnect above ended a session normally, so this third closure is the first to warn
    // again.
    ASSERT_TRUE(_events.wait_for("server_down", 2));
    EXPECT_TRUE(logged("Conexão perdida: Servidor encerrou a conexão."));

    // After a link error, clear_roster comes before the status and server_down after it.
    auto records = _events.all();
    // Starts at 1 because the check looks at the event before.
    for (std::size_t i = 1; i + 1 < records.size(); ++i) {
        if (records[i].type() == "connection" &&
            records[i].fields().value("text", "") == "Servidor indisponível · Servidor encerrou a conexão.") {
            EXPECT_EQ(records[i - 1].type(), "clear_roster");
        }
    }
}

TEST_F(NetworkThreadTest, WithoutCredentialsItPromptsAndNeverConnects) {
    // An account sign-in without a password is incomplete, which is enough to keep the thread from
    // connecting.
    _config.password.clear();
    PartyServerDouble server;
    start(server);
    // Three prompts show that the thread keeps going round and repeats the status instead of
    // stopping after the first.
    ASSERT_TRUE(_events.wait_for("connection", 3, "Entre na sua conta."));
    // The credentials are complete now, so paused alone holds the connection back.
    change_config([](LinkSettings& c) {
        c.password = "segredo";
        c.paused = true;  // signed out: still no connection, new generation shown
        c.generation = 9;
    });
    // No reconnect is called here: generation 9 on the last prompt shows that the waiting thread
    // reads its settings anew.
    ASSERT_TRUE(_events.wait_until([](const auto& records) {
        return !records.empty() && records.back().generation == 9 &&
               records.back().fields().value("text", "") == "Entre na sua conta.";
    }));
    EXPECT_EQ(server.connections(), 0);
    stop_and_wait();
}

// In legacy mode the room secret takes the place of the account.
TEST_F(NetworkThreadTest, LegacyModeSpeaksPlainTcpWithTheRoomSecret) {
    PartyServerDouble::Options plain;
    plain.tls = false;
    PartyServerDouble server(plain);
    _config.auth_mode = "legacy";
    // Login and password are still set from SetUp, so the checks below show that they are left out
    // of the auth line, which travels unencrypted here.
    _config.room_secret = "sala";
    start(server);
    ASSERT_TRUE(_events.wait_for("connection", 1, "Conectado"));
    auto auth = server.received().at(0).message;
    EXPECT_EQ(auth["secret"], "sala");
    EXPECT_FALSE(auth.contains("email"));
    EXPECT_FALSE(auth.contains("password"));
}

}  // namespace
}  // namespace wvl::test
