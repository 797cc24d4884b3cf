// The real window and network thread against the real party server over TLS
// with a real account database: sign in through the form, create a party
// through the dialog, a second client joins by the code, a third goes silent
// and is reported lost, the second leaves.
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

#include "app/window/main_window.h"
#include "overlay/drop_notification.h"
#include "overlay/party_dialog.h"
#include "overlay/player_card.h"
#include "tests/app/window/window_fixture.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

// Leaves no config.json or client.log of its window to the tests after it.
class RealServerWindowTest : public ServerFixture {
protected:
    void TearDown() override {
        ServerFixture::TearDown();
        std::error_code ignored;
        std::filesystem::remove(places().config_path, ignored);
        std::filesystem::remove(places().log_path, ignored);
    }

    // Starts the session's real link as the launcher does, signs Ana in
    // through the form and makes a party through the dialog.
    static testing::AssertionResult sign_in_and_create_party(ClientSession& session, MainWindow& window) {
        session.set_update_checker(std::make_unique<UpdateChecker>([](auto, auto) {}, [](bool) {}));
        session.start();
        if (!sign_in_through_the_form(window, ANA_LOGIN, "Ana", ANA_PASSWORD))
            return testing::AssertionFailure() << "not signed in: " << window.status_label()->text().toStdString();
        if (!create_party_through_the_dialog(window, "Auroria", "TOTEM"))
            return testing::AssertionFailure() << "no party made through the dialog";
        return testing::AssertionSuccess();
    }
};
using test::button_with_text;
using test::wait_for;

// On screen or waiting its turn.
bool notice_seen(const DropNotification& toast, const QString& title, const QString& start) {
    if (toast.active() && toast.title_label()->text() == title && toast.message_label()->text().startsWith(start))
        return true;
    for (const auto& n : toast.pending())
        if (n.title == title && n.message.startsWith(start)) return true;
    return false;
}

TEST_F(RealServerWindowTest, SignInCreateJoinByCodeLostSignalAndLeave) {
    // The window speaks only to the product's port.
    _options.port = 8765;
    start_server();
    std::filesystem::remove(places().config_path);
    ClientSession session;
    auto window = window_on(session);
    ASSERT_TRUE(sign_in_and_create_party(session, *window));
    EXPECT_EQ(window->party_title()->text(), "Auroria · TOTEM");
    const std::string code = load_config_file(places().config_path).party.code;
    ASSERT_EQ(code.size(), 8u);
    EXPECT_TRUE(window->party_hint()->text().endsWith(QString::fromStdString(code.substr(4))));

    // Bia joins by the code that the window saved for its own reconnects.
    ClientRun bia(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, PartyRequest::join(code));
    bia.start();
    ASSERT_TRUE(wait_for([&] { return window->rows().size() == 2; }));
    EXPECT_EQ(window->room_label()->text(), "2 / 5");

    // Caio signs in and then sends nothing: the server reports him lost.
    RawClient caio(port());
    ASSERT_TRUE(caio.connect());
    caio.send(RawClient::auth("Caio", SHARED_LOGIN, SHARED_PASSWORD, Json{{"action", "join"}, {"code", code}}));
    ASSERT_EQ(caio.read_type("ready")["type"], "ready");
    ASSERT_TRUE(wait_for([&] {
        auto it = window->rows().find("Caio");
        return it != window->rows().end() && it->second->state()->text().contains("Sem sinal");
    }));
    ASSERT_TRUE(wait_for([&] { return notice_seen(*window->notification(), "Caio", "Sem sinal há"); }));

    // Bia leaves: a notice, and her card goes.
    bia.stop();
    ASSERT_TRUE(wait_for([&] { return notice_seen(*window->notification(), "Warvel", "Bia saiu da PT."); }));
    ASSERT_TRUE(wait_for([&] { return window->rows().count("Bia") == 0; }));

    window->real_close();
    EXPECT_TRUE(window->network_finished());
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(RealServerWindowTest, AServerRestartKeepsTheWindowInItsPartyAndTheTokenOutOfItsFiles) {
    _options.port = 8765;
    _options.party_db = _dir / "accounts.db";
    start_server();
    std::filesystem::remove(places().config_path);
    ClientSession session;
    auto window = window_on(session);
    ASSERT_TRUE(sign_in_and_create_party(session, *window));
    const std::string code = load_config_file(places().config_path).party.code;

    // The server goes down and comes back on the same database.
    stop_server();
    ASSERT_TRUE(wait_for([&] { return window->status_label()->text().contains("Servidor indisponível"); }))
        << window->status_label()->text().toStdString();
    start_server();
    ASSERT_TRUE(logged("by resume token"));
    ASSERT_TRUE(wait_for([&] { return window->status_label()->text() == "● PT conectada"; }))
        << window->status_label()->text().toStdString();
    EXPECT_EQ(window->party_title()->text(), "Auroria · TOTEM");
    EXPECT_EQ(load_config_file(places().config_path).party.code, code);

    window->real_close();
    EXPECT_TRUE(window->network_finished());
    const std::string files = file_text(places().config_path) + file_text(places().log_path);
    EXPECT_NE(files.find("Conexão perdida"), std::string::npos);
    EXPECT_FALSE(holds_a_stored_token(files));
    EXPECT_EQ(files.find("resume_token"), std::string::npos);
}

}  // namespace
}  // namespace wvl::test
