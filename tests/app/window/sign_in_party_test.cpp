// The real window and the real network thread against the scripted TLS party
// server: sign in, create a party, receive a roster, see a member lose signal.
#include <QApplication>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "core/platform/system.h"
#include "overlay/party_dialog.h"
#include "tests/app/window/window_fixture.h"
#include "tests/support/party_server_double.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace wvl {
namespace {

using test::PartyServerDouble;
using test::button_with_text;
using test::wait_for;
using test::create_party_through_the_dialog;
using test::sign_in_through_the_form;
using test::window_on;

// Each test trusts the test CA and leaves neither that setting nor its
// config.json and client.log to the tests after it.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { wvl::platform::set_env("WVL_TLS_CA", test::TestPki::shared().ca); }
    void TearDown() override {
        wvl::platform::unset_env("WVL_TLS_CA");
        std::error_code ignored;
        std::filesystem::remove(places().config_path, ignored);
        std::filesystem::remove(places().log_path, ignored);
    }
};

Json member(const std::string& name, bool online) {
    return {{"name", name},   {"online", online}, {"rtt_ms", 38},          {"avg_rtt_ms", 40},
            {"jitter_ms", 2}, {"loss_pct", 0.0},  {"uptime_seconds", 125}, {"last_seen_ms", 0}};
}

TEST_F(EndToEnd, SignInCreatePartyRosterAndLostSignal) {
    std::filesystem::remove(places().config_path);
    PartyServerDouble server(PartyServerDouble::on_client_port());
    server.answer_rosters(false);  // the test sends its own rosters

    ClientSession session;
    auto window = window_on(session);
    session.set_update_checker(std::make_unique<UpdateChecker>([](auto, auto) {}, [](bool) {}));
    session.start();  // the real link, as the launcher starts it

    ASSERT_TRUE(sign_in_through_the_form(*window, "ana@example.com", "Ana", "segredo"))
        << window->status_label()->text().toStdString();
    EXPECT_TRUE(window->settings_frame()->isHidden());
    EXPECT_TRUE(window->create_party_button()->isEnabled());

    ASSERT_TRUE(create_party_through_the_dialog(*window, "Auroria", "TOTEM"));
    EXPECT_EQ(window->party_title()->text(), "Auroria · TOTEM");
    EXPECT_EQ(window->party_hint()->text(), "Código da PT: ABCD-2345");
    EXPECT_FALSE(window->copy_party_button()->isHidden());

    // A roster of three, then one member loses signal.
    server.send({{"type", "roster"},
                 {"party_id", test::DOUBLE_PARTY_ID},
                 {"players", {member("Ana", true), member("Bia", true), member("Caio", true)}},
                 {"room_count", 3}});
    ASSERT_TRUE(wait_for([&] { return window->rows().size() == 3; }));
    EXPECT_EQ(window->room_label()->text(), "3 / 5");
    server.send({{"type", "player_disconnected"},
                 {"party_id", test::DOUBLE_PARTY_ID},
                 {"player_name", "Bia"},
                 {"elapsed_ms", 4200}});
    server.send({{"type", "roster"},
                 {"party_id", test::DOUBLE_PARTY_ID},
                 {"players", {member("Ana", true), member("Bia", false), member("Caio", true)}},
                 {"room_count", 3}});
    ASSERT_TRUE(wait_for([&] { return window->rows().at("Bia")->state()->text().contains("Sem sinal"); }));
    // The critical notice is on screen or waits its turn behind earlier ones.
    auto bia_notice = [&]() -> std::optional<DropNotification::Notice> {
        const auto* toast = window->notification();
        if (toast->active() && toast->title_label()->text() == "Bia")
            return DropNotification::Notice{"Bia", toast->message_label()->text(), "critical"};
        for (const auto& n : toast->pending())
            if (n.title == "Bia") return n;
        return std::nullopt;
    };
    ASSERT_TRUE(wait_for([&] { return bia_notice().has_value(); }));
    EXPECT_EQ(bia_notice()->message, "Sem sinal há 4200 ms");
    EXPECT_EQ(bia_notice()->kind, "critical");
    EXPECT_NE(test::read_bytes(places().log_path).find(" | OFFLINE: Bia"), std::string::npos);

    // The saved configuration rejoins the party by its code and keeps no password.
    const ClientConfig saved = load_config_file(places().config_path);
    EXPECT_EQ(saved.party, PartyRequest::join("ABCD2345"));
    EXPECT_EQ(saved.last_world, "Auroria");
    EXPECT_EQ(test::read_bytes(places().config_path).find("segredo"), std::string::npos);

    // The session's auth carried the create request; leaving writes one leave.
    window->real_close();
    EXPECT_TRUE(window->network_finished());
    EXPECT_TRUE(server.wait_until([](const auto& l) { return test::count_type(l, "leave") >= 1; }));
}

// Signs in through the form as Ana.
void sign_in(MainWindow& window) {
    window.email_input()->setText("ana@example.com");
    window.name_input()->setText("Ana");
    window.secret_input()->setText("segredo");
    QPushButton* enter = button_with_text(&window, "Entrar");
    ASSERT_NE(enter, nullptr);
    enter->click();
}

// On screen (its kind read from the symbol's colour) or waiting its turn.
bool notice_seen(const DropNotification& toast, const QString& start, const QString& kind) {
    if (toast.active() && toast.message_label()->text().startsWith(start))
        return kind != "warning" || toast.symbol_label()->styleSheet().contains("#efc474");
    for (const auto& n : toast.pending())
        if (n.message.startsWith(start) && n.kind == kind) return true;
    return false;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST_F(EndToEnd, PartyRefusalWithAnUnwritableConfigReconnectsToTheLobby) {
    test::UnwritableConfig unwritable;
    PartyServerDouble server(PartyServerDouble::on_client_port());
    server.answer_rosters(false);

    ClientSession session;
    auto window = window_on(session);
    session.set_update_checker(std::make_unique<UpdateChecker>([](auto, auto) {}, [](bool) {}));
    session.start();  // the real link, as the launcher starts it
    window->session().config().modify(
        [](ClientConfig& c) { c.party = PartyRequest::join("ABCD2345"); });  // remembered party
    sign_in(*window);
    ASSERT_TRUE(wait_for([&] { return window->status_label()->text() == "● PT conectada"; }))
        << window->status_label()->text().toStdString();
    EXPECT_EQ(window->party_title()->text(), "Aurera · TOTEM");

    // The server refuses the party in the running session; the new values
    // cannot be written, yet the client reconnects and lands in the lobby.
    window->notification()->clear();
    server.send({{"type", "error"}, {"code", "party_not_found"}, {"message", "PT não encontrada."}});
    ASSERT_TRUE(wait_for([&] { return window->status_label()->text() == "● Conta conectada"; }))
        << window->status_label()->text().toStdString();
    EXPECT_EQ(window->party_title()->text(), "Sua próxima PT começa aqui");
    EXPECT_EQ(window->session().config().record().party, PartyRequest::lobby());
    EXPECT_EQ(window->account_label()->text(), "Conta conectada: Ana");  // the new session's account
    EXPECT_TRUE(notice_seen(*window->notification(), "Não foi possível salvar a configuração: ", "warning"));
    const auto lines = server.received();
    ASSERT_GE(test::count_type(lines, "auth"), 2u);  // the last one after the refusal
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        if (it->type() != "auth") continue;
        EXPECT_EQ(it->message["party"], Json({{"action", "lobby"}}));
        break;
    }
    window->real_close();
}

TEST_F(EndToEnd, AServerThatStaysDownWritesItsFailureOnce) {
    std::filesystem::remove(places().config_path);
    std::filesystem::remove(places().log_path);
    const std::string failure = " | Conexão perdida: ";

    ClientSession session;
    auto window = window_on(session);
    session.set_update_checker(std::make_unique<UpdateChecker>([](auto, auto) {}, [](bool) {}));
    session.start();  // the real link, as the launcher starts it
    sign_in(*window);
    // Nothing listens on the port: the thread retries twice a second.
    ASSERT_TRUE(wait_for([&] { return window->status_label()->text().startsWith("○ Servidor indisponível"); }));
    QTest::qWait(2500);
    EXPECT_EQ(count_of(test::read_bytes(places().log_path), failure), 1u);

    // The server comes up: the held-back repeats are counted in one line.
    PartyServerDouble server(PartyServerDouble::on_client_port());
    ASSERT_TRUE(wait_for([&] { return window->status_label()->text() == "● Conta conectada"; }));
    const std::string log = test::read_bytes(places().log_path);
    EXPECT_EQ(count_of(log, failure), 2u) << log;
    EXPECT_NE(log.find(" vezes)"), std::string::npos) << log;
    window->real_close();
}

}  // namespace
}  // namespace wvl
