// The session's event rules and generation changes, without any window: a
// QCoreApplication, the session and what its signals say.

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/session/client_session.h"
#include "core/paths.h"
#include "tests/app/session/counting_output.h"

namespace wvl {
namespace {

// The party id shared by party_json() and the roster records. A roster is shown only when its
// party_id equals the active party's id, so a test that wants its roster ignored passes another
// 32-character string.
const std::string kParty = "0123456789abcdef0123456789abcdef";

// What a party_ready record carries under "party". Tests follow two fields onwards: "code" becomes
// the session's PartyRequest::join("ABCD2345"), and "hunt" reaches the config file as last_hunt.
Json party_json() { return Json{{"id", kParty}, {"code", "ABCD2345"}, {"world", "Auroria"}, {"hunt", "TOTEM"}}; }

// Everything the session told its view, as readable lines.
class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Qt allows one application object per process, so an existing one is reused.
        if (!QCoreApplication::instance()) {
            // QCoreApplication keeps a reference to argc and the argv pointers for its whole life,
            // so all three are static and outlive this function.
            static int argc = 1;
            static char name[] = "client_session_test";
            static char* argv[] = {name, nullptr};
            app = new QCoreApplication(argc, argv);
        }
    }

    void SetUp() override {
        // Every test reads back the same config path. Removing the file first means that whatever
        // load_config_file returns was written by the test itself, not left by an earlier one.
        std::filesystem::remove(places().config_path);
        // Each connection below takes its own copy of this lambda. They are made without a context
        // object, so Qt calls them directly at the emit, and the order of lines in told is the
        // order in which the session spoke.
        auto say = [this](std::string line) { told.push_back(std::move(line)); };
        QObject::connect(&session, &ClientSession::notice,
                         [say](const QString& m) { say("notice " + m.toStdString()); });
        // The title comes before the colon and the flag picks the first word: title "Bia", message
        // "Sem sinal há 5000 ms" and critical true give "critical Bia: Sem sinal há 5000 ms". The
        // quiet form adds "quiet " in front, so a test can tell the two signals apart.
        QObject::connect(&session, &ClientSession::alert, [say](const QString& t, const QString& m, bool critical) {
            say(std::string(critical ? "critical " : "warning ") + t.toStdString() + ": " + m.toStdString());
        });
        QObject::connect(&session, &ClientSession::quiet_alert,
                         [say](const QString& t, const QString& m, bool critical) {
                             say(std::string(critical ? "quiet critical " : "quiet warning ") + t.toStdString() + ": " +
                                 m.toStdString());
                         });
        QObject::connect(&session, &ClientSession::alerts_cleared, [say] { say("alerts cleared"); });
        QObject::connect(&session, &ClientSession::roster_cleared, [say] { say("roster cleared"); });
        QObject::connect(&session, &ClientSession::reconnect_requested, [say] { say("reconnect"); });
        QObject::connect(&session, &ClientSession::connection_changed, [say](bool connected, const QString& text) {
            say(std::string(connected ? "connected " : "disconnected ") + text.toStdString());
        });
        // The text may be empty: a hidden account line arrives as "account hidden " with its
        // trailing space, and expected values must keep that space.
        QObject::connect(&session, &ClientSession::account_line, [say](const QString& text, bool shown) {
            say("account " + std::string(shown ? "shown " : "hidden ") + text.toStdString());
        });
        QObject::connect(&session, &ClientSession::sign_in_form_requested, [say] { say("sign-in form"); });
        QObject::connect(&session, &ClientSession::latency_text, [say](const QString& t) { say(t.toStdString()); });
        QObject::connect(&session, &ClientSession::room_count,
                         [say](long long n) { say("room " + std::to_string(n)); });
        // Each name brings its own leading space, so two players read "roster Ana Bia" and an
        // empty list would read just "roster".
        QObject::connect(&session, &ClientSession::roster_received, [say](const std::vector<PlayerView>& players) {
            std::string names;
            for (const auto& p : players) names += " " + p.name.toStdString();
            say("roster" + names);
        });
        QObject::connect(&session, &ClientSession::update_failed,
                         [say](const QString& m) { say("update error " + m.toStdString()); });
        QObject::connect(&session, &ClientSession::quit_requested, [say] { say("quit"); });
    }

    // Queues a record stamped with the generation the session has at this moment. Nothing is
    // handled until process_events() runs, so a record queued here turns stale if one ahead of it
    // in the queue starts a new generation.
    void put(const std::string& type, const Json& fields = Json::object()) {
        session.events()->put({events::from_fields(type, fields), session.config().record().generation});
    }

    // The tones counted once `expected` have come (or five seconds passed),
    // and a little longer, so that one too many shows too.
    int tones_when(int expected) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // This wait does not run Qt's event loop, so only tones played from another thread can
        // raise the count meanwhile; the counter is atomic for that reason. On a timeout the count
        // so far is returned and the caller's comparison fails.
        while (sound->tones < expected && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return sound->tones;
    }

    static QCoreApplication* app;
    // Must stay declared before session: members are initialised in declaration order, and session
    // receives this pointer in its initialiser. The test keeps its own share so that it can read
    // the count.
    std::shared_ptr<test::CountingOutput> sound = std::make_shared<test::CountingOutput>();
    ClientSession session{SessionMode::online, sound};
    std::vector<std::string> told;
};

// Stays null when SetUpTestSuite finds an application already there; the tests themselves never
// read it.
QCoreApplication* SessionTest::app = nullptr;

// Sends each kind of record the whole way: from_fields builds the event, the queue holds it,
// process_events() emits the signals and told collects them. All cases run on one session, so
// state carries over from case to case and their order matters.
TEST_F(SessionTest, EachKindBecomesWhatTheViewShows) {
    struct Case {
        std::string type;
        Json fields;
        std::vector<std::string> told;
    };
    // The odd values are deliberate. A numeric name 7 is shown as "7", an elapsed of 5000.7 is cut
    // to 5000 rather than rounded up, an empty account object drops the user name, and a null
    // account hides the line. Bia has a single offline case because a second loss soon after would
    // come as a quiet alert.
    const std::vector<Case> cases = {
        {"connection", {{"connected", false}, {"text", "Conectando..."}}, {"disconnected Conectando..."}},
        {"download_started", {{"text", "Baixando atualização 7.0.0..."}}, {"notice Baixando atualização 7.0.0..."}},
        {"clear_roster", Json::object(), {"roster cleared"}},
        {"player_left", {{"name", "Bia"}}, {"notice Bia saiu da PT."}},
        {"player_left", {{"name", 7}}, {"notice 7 saiu da PT."}},
        {"account_status",
         {{"account", {{"username", "ana"}, {"email", "a@b"}}}},
         {"account shown Conta conectada: ana"}},
        {"account_status", {{"account", Json::object()}}, {"account shown Conta conectada."}},
        {"account_status", {{"account", nullptr}}, {"account hidden "}},
        {"account_error", {{"code", "invalid_credentials"}}, {"account shown Acesso indisponível.", "sign-in form"}},
        {"latency",
         {{"rtt_ms", 41}, {"avg_rtt_ms", 40}, {"jitter_ms", 2}, {"loss_pct", 0.0}},
         {"RTT: 41 ms · média: 40 ms · jitter: 2 ms"}},
        {"offline", {{"name", "Bia"}, {"elapsed", 5000.7}}, {"critical Bia: Sem sinal há 5000 ms"}},
        {"reconnected", {{"name", "Bia"}}, {"notice Bia reconectou."}},
        {"stable", {{"name", "Bia"}, {"rtt", 80}}, {"notice Bia estabilizou."}},
        {"server_down", Json::object(), {"notice Servidor do Warvel indisponível."}},
        {"quit_after_update", Json::object(), {"quit"}},
        {"update_error", {{"message", "falhou"}}, {"update error falhou"}},
    };
    for (const auto& c : cases) {
        told.clear();
        put(c.type, c.fields);
        session.process_events();
        EXPECT_EQ(told, c.told) << c.type << " " << c.fields.dump();
    }
}

// The connected flag of a connection record is what moves signed_in(). The download notice is
// queued without a generation, so it is certainly handled and not dropped, and still leaves the
// flag alone.
TEST_F(SessionTest, ConnectionSetsTheSignInAndTheDownloadNoticeDoesNot) {
    session.events()->put({events::DownloadStarted{"Baixando"}, std::nullopt});
    session.process_events();
    EXPECT_FALSE(session.signed_in());
    put("connection", {{"connected", true}, {"text", "Conectado"}});
    session.process_events();
    EXPECT_TRUE(session.signed_in());
}

TEST_F(SessionTest, StaleGenerationsDropAndRecordsWithoutOneNeverDo) {
    // One generation ahead rather than behind: a record from a generation the session has not
    // reached is dropped too.
    session.events()->put({events::ServerDown{}, session.config().record().generation + 1});
    session.events()->put({events::UpdateError{"x"}, std::nullopt});
    session.process_events();
    EXPECT_EQ(told, (std::vector<std::string>{"update error x"}));
    // The dropped record has left the queue as well; it is not kept for the generation it names.
    EXPECT_EQ(session.events()->size(), 0u);
}

// Of three rosters only the last is told. The first comes before any party is active, the second
// names a party of 'f's, and the third matches the id that party_ready brought.
TEST_F(SessionTest, PartyReadyIsRememberedAndRostersOfOtherPartiesAreIgnored) {
    // The braces nest deeply because a list of name and value pairs makes one Json object, and a
    // further pair around it makes the array that "players" has to be.
    put("roster", {{"party_id", kParty}, {"players", {{{"name", "Ana"}}}}, {"room_count", 1}});
    put("party_ready", {{"party", party_json()}});
    put("roster", {{"party_id", std::string(32, 'f')}, {"players", {{{"name", "Ana"}}}}, {"room_count", 1}});
    put("roster", {{"party_id", kParty}, {"players", {{{"name", "Ana"}}, {{"name", "Bia"}}}}, {"room_count", 2}});
    session.process_events();
    EXPECT_EQ(told, (std::vector<std::string>{"room 2", "roster Ana Bia"}));
    ASSERT_TRUE(session.active_party());
    EXPECT_EQ(session.config().record().party, PartyRequest::join("ABCD2345"));
    EXPECT_EQ(load_config_file(places().config_path).last_hunt, "TOTEM");
}

TEST_F(SessionTest, MalformedRecordEndsTheRunAndTheRestWait) {
    // Without an active party the roster below would be ignored as foreign, and its bad player
    // would never be read.
    put("party_ready", {{"party", party_json()}});
    // The player has no name, which makes the record malformed. The room count is told before the
    // players are read, so "room 1" still gets out while no roster line follows.
    put("roster", {{"party_id", kParty}, {"players", {{{"online", true}}}}, {"room_count", 1}});
    put("stable", {{"name", "Ana"}});
    session.process_events();
    EXPECT_EQ(told, (std::vector<std::string>{"room 1"}));  // no card changed
    // The first call stops at the bad record and leaves the "stable" one queued; the next call
    // carries on from there. The bad record itself is gone, so it cannot block the queue.
    EXPECT_EQ(session.events()->size(), 1u);
    session.process_events();
    EXPECT_EQ(session.events()->size(), 0u);
}

// Both records are stamped with generation g. Handling the refusal moves the session to g + 1, so
// the connection record behind it no longer matches and "disconnected old" is never told.
TEST_F(SessionTest, PartyRefusalStartsANewGenerationInTheLobby) {
    put("party_ready", {{"party", party_json()}});
    put("connection", {{"connected", true}, {"text", "Conectado"}});
    session.process_events();
    // Clears the lines from reaching the party, such as "connected Conectado", so that only the
    // refusal's own output is compared.
    told.clear();
    const auto generation = session.config().record().generation;
    put("account_error", {{"code", "party_not_found"}, {"message", "PT não encontrada."}});
    put("connection", {{"connected", false}, {"text", "old"}});  // dropped after the refusal
    session.process_events();
    EXPECT_EQ(told,
              (std::vector<std::string>{"account shown PT não encontrada.", "notice PT não encontrada.", "reconnect"}));
    EXPECT_EQ(session.config().record().generation, generation + 1);
    EXPECT_EQ(session.config().record().party, PartyRequest::lobby());
    EXPECT_FALSE(session.active_party());
    EXPECT_TRUE(session.signed_in());  // a refusal is no sign-out
    EXPECT_EQ(load_config_file(places().config_path).party, PartyRequest::lobby());
}

// Sign-in, sign-out and a change of party all raise the generation by one, reset signed_in and
// save the record. They differ in what they tell the view and in whether the active party
// survives, which is what the table holds.
TEST_F(SessionTest, EveryNewGenerationSavesAndReconnectsWithItsOwnSideEffects) {
    struct Case {
        const char* name;
        std::function<void(ClientSession&)> act;
        bool keeps_party;
        std::vector<std::string> told;
    };
    ClientConfig valid;
    valid.player_name = "Ana";
    valid.account_email = "ana@example.com";
    valid.account_password = "segredo";
    // Only sign_in keeps the party and adds a notice, after the reconnect. Only sign_out leaves
    // the alerts uncleared.
    const std::vector<Case> cases = {
        {"sign_in",
         [&](ClientSession& s) { s.sign_in(valid); },
         true,
         {"alerts cleared", "roster cleared", "reconnect", "notice Configuração salva. Reconectando..."}},
        {"sign_out", [](ClientSession& s) { s.sign_out(); }, false, {"roster cleared", "reconnect"}},
        {"start_party",
         [](ClientSession& s) {
             EXPECT_TRUE(s.start_party(Json{{"action", "lobby"}}));
         },
         false,
         {"alerts cleared", "roster cleared", "reconnect"}},
    };
    for (const auto& c : cases) {
        // Each action undoes the signed-in state, and two of them the party, so both are put back
        // for every case. start_party also refuses to run without a sign-in.
        session.receive_party(party_json());
        session.set_signed_in(true);
        session.lag_alerts().allow("Ana", 1000.0);
        told.clear();
        // Read again in every round, because the previous action has already raised it.
        const auto generation = session.config().record().generation;
        c.act(session);
        EXPECT_EQ(told, c.told) << c.name;
        EXPECT_EQ(session.config().record().generation, generation + 1) << c.name;
        EXPECT_FALSE(session.signed_in()) << c.name;
        EXPECT_EQ(session.active_party().has_value(), c.keeps_party) << c.name;
        EXPECT_EQ(load_config_file(places().config_path).party, session.config().record().party) << c.name;
    }
}

// Three refusals: a party request before sign-in, a join with the code "ABC", and a sign-in whose
// party code is "bad". Each must leave the generation as it was, since a changed one would make
// records already queued stale.
TEST_F(SessionTest, InvalidSignInAndPartyRequestsChangeNothing) {
    const auto generation = session.config().record().generation;
    EXPECT_FALSE(session.start_party(Json{{"action", "lobby"}}));
    EXPECT_EQ(told, (std::vector<std::string>{"notice Entre na sua conta para escolher uma PT."}));
    session.set_signed_in(true);
    EXPECT_FALSE(session.start_party(Json{{"action", "join"}, {"code", "ABC"}}));
    ClientConfig candidate;
    candidate.party = PartyRequest::join("bad");
    session.sign_in(candidate);
    EXPECT_EQ(session.config().record().generation, generation);
    // The first refusal told one line, so the other two add two between them: the user hears why
    // nothing happened.
    EXPECT_EQ(told.size(), 3u);
}

TEST_F(SessionTest, LagAlertsAreSpacedPerName) {
    session.handle_lagging("Ana", 250, 1000.0);
    session.handle_lagging("Ana", 260, 1015.0);
    session.handle_lagging("Bia", 300, 1001.0);
    session.handle_lagging("Ana", 270, 1015.5);
    EXPECT_EQ(told, (std::vector<std::string>{"warning Ana: Conexão instável: média 250 ms",
                                              "warning Bia: Conexão instável: média 300 ms",
                                              "warning Ana: Conexão instável: média 270 ms"}));
}

TEST_F(SessionTest, LossesOfOneEpisodeSpeakOnceAndCountTheRest) {
    session.handle_offline("Bia", 5000, 1000);
    session.handle_reconnected("Bia", 1010);
    session.handle_offline("Bia", 5100, 1030);
    session.handle_offline("Ana", 5000, 1031);  // her own episode
    session.handle_reconnected("Bia", 1040);
    // The span runs from the episode's first loss and is rounded up to whole minutes: 1030 - 1000
    // = 30 s reads "1 min", and 1075 - 1000 = 75 s reads "2 min".
    session.handle_offline("Bia", 5200, 1075);
    session.handle_lagging("Bia", 300, 1076);  // lag alerts are not part of it
    session.handle_reconnected("Bia", 1080);
    // This is 61 s after the last reconnect and 66 s after the last loss. The count starts over,
    // and the alert is a full one again without the "Caiu" line.
    session.handle_offline("Bia", 5000, 1141);  // a quiet minute: a new episode
    EXPECT_EQ(told, (std::vector<std::string>{
                        "critical Bia: Sem sinal há 5000 ms",
                        "notice Bia reconectou.",
                        "quiet critical Bia: Sem sinal há 5100 ms\nCaiu 2 vezes em 1 min",
                        "critical Ana: Sem sinal há 5000 ms",
                        "notice Bia reconectou.",
                        "quiet critical Bia: Sem sinal há 5200 ms\nCaiu 3 vezes em 2 min",
                        "warning Bia: Conexão instável: média 300 ms",
                        "notice Bia reconectou.",
                        "critical Bia: Sem sinal há 5000 ms",
                    }));
    // The session sounds what it tells in full, through its own output: ten
    // tones for each of the three losses, two for the lag; none for the rest.
    EXPECT_EQ(tones_when(3 * 10 + 2), 3 * 10 + 2);
}

TEST_F(SessionTest, OfflineAndReconnectedRecordsFeedTheEpisodesAndTheCardSummary) {
    double now = 2000;
    // The queued records carry no time, so the session asks its clock. The lambda refers to now,
    // and changing the variable moves the session's time.
    session.set_clock([&now] { return now; });
    put("offline", {{"name", "Bia"}, {"elapsed", 5000}});
    put("reconnected", {{"name", "Bia"}});
    session.process_events();
    // A single loss gives no summary; the card text starts with the second.
    EXPECT_EQ(session.losses_summary("Bia"), "");
    now = 2030;
    put("offline", {{"name", "Bia"}, {"elapsed", 5000}});
    session.process_events();
    EXPECT_EQ(told.back(), "quiet critical Bia: Sem sinal há 5000 ms\nCaiu 2 vezes em 1 min");
    EXPECT_EQ(session.losses_summary("Bia"), "Caiu 2 vezes em 1 min");

    // A new sign-in starts the count afresh, as it does for lag alerts.
    ClientConfig valid;
    valid.player_name = "Ana";
    valid.account_email = "ana@example.com";
    valid.account_password = "segredo";
    session.sign_in(valid);
    EXPECT_EQ(session.losses_summary("Bia"), "");
    told.clear();
    // Only a second after the loss at 2030, which would be quiet in a running episode. It is told
    // in full because the sign-in forgot that episode.
    session.handle_offline("Bia", 5000, 2031);
    EXPECT_EQ(told, (std::vector<std::string>{"critical Bia: Sem sinal há 5000 ms"}));
}

TEST_F(SessionTest, AMutedMemberAlertsOnlyOnScreenAndTheListIsSaved) {
    int changes = 0;
    QObject::connect(&session, &ClientSession::alert_control_changed, [&changes] { ++changes; });
    session.set_player_muted("Bia", true);
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(session.player_muted("Bia"));
    // Names are matched with their case: muting "Bia" does not mute "bia".
    EXPECT_FALSE(session.player_muted("bia"));
    EXPECT_EQ(load_config_file(places().config_path).muted_players, std::vector<std::string>{"Bia"});

    session.handle_offline("Bia", 5000, 1000);
    session.handle_lagging("Bia", 300, 1001);
    // A quiet lag alert uses up the spacing like a loud one. This comes 9 s after the one at 1001,
    // so it is held back altogether, while the one at 1020 is 19 s after it and passes.
    session.handle_lagging("Bia", 310, 1010);  // still spaced: nothing at all
    session.handle_lagging("Ana", 320, 1011);
    session.set_player_muted("Bia", false);
    session.handle_lagging("Bia", 330, 1020);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "quiet critical Bia: Sem sinal há 5000 ms",
                        "quiet warning Bia: Conexão instável: média 300 ms",
                        "warning Ana: Conexão instável: média 320 ms",
                        "warning Bia: Conexão instável: média 330 ms",
                    }));
    EXPECT_TRUE(load_config_file(places().config_path).muted_players.empty());
}

TEST_F(SessionTest, MutingATwentyFirstPlayerLetsTheOldestGo) {
    // Mutes "Jogador 0" to "Jogador 20", 21 names for a list that holds 20, so "Jogador 0" drops
    // out.
    for (int i = 0; i < 21; ++i) session.set_player_muted(QString("Jogador %1").arg(i), true);
    // A repeated mute must neither add a second entry nor push out another name, or the front
    // would no longer be "Jogador 1".
    session.set_player_muted("Jogador 20", true);  // twice is once
    const auto saved = load_config_file(places().config_path).muted_players;
    ASSERT_EQ(saved.size(), 20u);
    EXPECT_EQ(saved.front(), "Jogador 1");
    EXPECT_EQ(saved.back(), "Jogador 20");
    EXPECT_FALSE(session.player_muted("Jogador 0"));
}

TEST_F(SessionTest, MasterMuteEndsOnTimeAndSurvivesARestart) {
    struct Case {
        // Empty means a mute without an end, which then also has no until.
        std::optional<int> minutes;
        std::optional<std::int64_t> until;  // expected end
        double still_muted_at;
        std::optional<double> unmuted_at;
    };
    // The ends are the start time 1765800000 plus 15 * 60 = 900 or 60 * 60 = 3600 seconds. The end
    // itself is no longer muted: 900 - 0.1 s is still quiet, 900 s is loud. Without an end, even a
    // time of 1e12 is muted.
    const std::vector<Case> cases = {
        {15, 1765800900, 1765800899.9, 1765800900.0},
        {60, 1765803600, 1765803599.0, 1765803600.0},
        {std::nullopt, std::nullopt, 1e12, std::nullopt},
    };
    for (const Case& c : cases) {
        double now = 1765800000.0;
        session.set_clock([&now] { return now; });
        session.mute_alerts(c.minutes);
        ASSERT_TRUE(session.alert_mute());
        EXPECT_EQ(session.alert_mute()->until, c.until);

        // A restart: a new session reads the file the first one wrote.
        ClientSession restarted;
        restarted.config().replace(load_config_file(places().config_path));
        std::vector<std::string> heard;
        QObject::connect(&restarted, &ClientSession::alert,
                         [&](const QString& t, const QString&, bool) { heard.push_back("loud " + t.toStdString()); });
        QObject::connect(&restarted, &ClientSession::quiet_alert,
                         [&](const QString& t, const QString&, bool) { heard.push_back("quiet " + t.toStdString()); });
        restarted.set_clock([&now] { return now; });
        now = c.still_muted_at;
        ASSERT_TRUE(restarted.alert_mute());
        // Ana, Bia and Caio are three different names on purpose. A second loss of the same player
        // would be quiet, and a second lag alert held back, whatever the master mute says, so only
        // fresh names show its effect.
        restarted.handle_offline("Ana", 5000, now);
        restarted.handle_lagging("Bia", 300, now);
        if (c.unmuted_at) {
            now = *c.unmuted_at;
            // No call ends a timed mute here; moving the clock to its end is enough.
            EXPECT_FALSE(restarted.alert_mute());
            restarted.handle_offline("Caio", 5000, now);
            EXPECT_EQ(heard, (std::vector<std::string>{"quiet Ana", "quiet Bia", "loud Caio"}));
        } else {
            // A mute without an end has to be lifted by hand, and that must clear the saved value
            // too, or the next start would be muted again.
            restarted.unmute_alerts();
            EXPECT_FALSE(restarted.alert_mute());
            EXPECT_FALSE(load_config_file(places().config_path).alerts_muted_until);
            restarted.handle_offline("Caio", 5000, now);
            EXPECT_EQ(heard, (std::vector<std::string>{"quiet Ana", "quiet Bia", "loud Caio"}));
        }
    }
}

TEST_F(SessionTest, TheViewHearsWhenATimedMuteEnds) {
    // A mute saved with an end within the next second, as after a restart.
    session.config().modify([](ClientConfig& c) {
        using namespace std::chrono;
        // The cast cuts the time to whole seconds, so adding one puts the end at most a second
        // ahead: at 100.7 it is 101, which leaves 0.3 s.
        c.alerts_muted_until = AlertMute{duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + 1};
    });
    int changes = 0;
    QEventLoop loop;
    QObject::connect(&session, &ClientSession::alert_control_changed, [&] {
        // The first signal comes straight from watch_alert_mute(), the second when the mute runs
        // out; only the second ends the wait.
        if (++changes == 2) loop.quit();
    });
    session.watch_alert_mute();
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(session.alert_mute());
    // Ends the loop after five seconds if the second signal never comes, so the test fails on the
    // count instead of hanging.
    QTimer::singleShot(5000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(changes, 2);
    EXPECT_FALSE(session.alert_mute());
}

// Alerts and notices share one list, oldest first. A muted player's alert is kept with audible
// false, while one held back by the spacing leaves no entry; hence five entries from six events.
TEST_F(SessionTest, PartyHistoryKeepsTheLastFiftyAlertsAndNotices) {
    session.set_player_muted("Caio", true);
    session.handle_offline("Ana", 5000, 100);
    session.handle_reconnected("Ana", 101);
    put("stable", {{"name", "Bia"}});
    put("player_left", {{"name", "Bia"}});
    session.process_events();
    session.handle_lagging("Caio", 300, 102);
    session.handle_lagging("Caio", 300, 103);  // held back by the spacing: not an alert
    // A reference to the session's own list, so the checks after the loop below see the new
    // entries without asking again.
    const auto& history = session.party_history();
    ASSERT_EQ(history.size(), 5u);
    EXPECT_EQ(history[0].title, "Ana");
    EXPECT_EQ(history[0].kind, "critical");
    EXPECT_TRUE(history[0].audible);
    EXPECT_EQ(history[1].message, "Ana reconectou.");
    EXPECT_EQ(history[1].kind, "info");
    EXPECT_EQ(history[3].message, "Bia saiu da PT.");
    EXPECT_EQ(history[4].title, "Caio");
    EXPECT_EQ(history[4].kind, "warning");
    EXPECT_FALSE(history[4].audible);

    // Sixty more entries on top of five make 65, and the oldest 15 go: the five above and J0 to
    // J9. J10 is then first, and J59, told at 200 + 59 = 259, is last.
    for (int i = 0; i < 60; ++i) session.handle_offline(QString("J%1").arg(i), 5000, 200 + i);
    ASSERT_EQ(history.size(), ClientSession::PARTY_HISTORY_SIZE);
    EXPECT_EQ(history.front().title, "J10");
    EXPECT_EQ(history.back().title, "J59");
    EXPECT_DOUBLE_EQ(history.back().at, 259);
}

TEST_F(SessionTest, RostersOfTheActivePartyFeedTheLinkHistoryAndAClearedRosterEmptiesIt) {
    // Samples are taken only from rosters of the active party, so the party has to come first.
    put("party_ready", {{"party", party_json()}});
    put("roster", {{"party_id", kParty},
                   {"players",
                    {{{"name", "Ana"}, {"online", true}, {"rtt_ms", 41}},
                     {{"name", "Bia"}, {"online", true}, {"lagging", true}, {"rtt_ms", 350}},
                     {{"name", "Caio"}, {"online", false}, {"rtt_ms", 0}, {"last_seen_ms", 7000}}}},
                   {"room_count", 3}});
    session.process_events();
    // series() gives a pointer that is null for a player without samples, so this stops the test
    // before the lines below follow it. Bia is online and lagging and counts as lagging; Caio is
    // offline whatever his rtt_ms says.
    ASSERT_NE(session.link_history().series("Bia"), nullptr);
    EXPECT_EQ(session.link_history().series("Ana")->back().rtt_ms, 41);
    EXPECT_EQ(session.link_history().series("Bia")->back().state, LinkState::lagging);
    EXPECT_EQ(session.link_history().series("Caio")->back().state, LinkState::offline);
    put("clear_roster");
    session.process_events();
    EXPECT_EQ(session.link_history().series("Ana"), nullptr);
}

// The self-check's session: whatever config.json holds, it starts without
// credentials and paused, and the form's values never reach it.
TEST_F(SessionTest, AnOfflineSessionNeverHoldsCredentials) {
    // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
    // before load_config() reads it.
    std::ofstream(places().config_path) << R"({"player_name": "Ana", "account_email": "ana@example.com",
        "paused": false, "animate_logo": false})";
    ClientSession offline(SessionMode::offline);
    std::vector<std::string> notices;
    QObject::connect(&offline, &ClientSession::notice, [&](const QString& m) { notices.push_back(m.toStdString()); });
    offline.load_config();
    const ClientConfig& record = offline.config().record();
    EXPECT_EQ(record.account_email, "");
    EXPECT_EQ(record.player_name, "");
    EXPECT_TRUE(record.paused);
    EXPECT_EQ(record.animate_logo, false);  // the rest of the file still applies

    // A copy with filled-in credentials, as the form would hand over; record itself refers to the
    // session's live settings.
    ClientConfig candidate = record;
    candidate.player_name = "Ana";
    candidate.account_email = "ana@example.com";
    candidate.account_password = "segredo-forte";
    offline.sign_in(candidate);
    // get_config() is the copy meant for the network side, so it is checked apart from the record.
    const ClientConfig handed = offline.config().get_config();
    EXPECT_EQ(handed.account_email, "");
    EXPECT_EQ(handed.account_password, "");
    EXPECT_EQ(offline.config().record().generation, record.generation);
    EXPECT_EQ(notices, std::vector<std::string>{"Verificação offline: a conexão fica desligada."});

    // The same file in an online session keeps what it holds.
    session.load_config();
    // This also shows that the offline session did not save its blanked record over the file, or
    // the address would be gone.
    EXPECT_EQ(session.config().record().account_email, "ana@example.com");
    EXPECT_FALSE(session.config().record().paused);
}

}  // namespace
}  // namespace wvl
