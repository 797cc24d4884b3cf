/*
 * Drives the dashboard through a real window: roster entries become cards, the party bar follows
 * the sign-in and the party, and the dialog and the account form turn input into requests. The
 * tests act on widgets or window methods, then compare what is shown with the session's config
 * record and, in places, with the saved file. The record's generation is the common witness: it
 * stays put when a request is refused and rises by one when a change is taken. Tests that set
 * session state directly have to ask the window to redraw before they read it.
 */
#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QPushButton>
#include <QVBoxLayout>

#include "overlay/party_dialog.h"
#include "tests/support/temp_dir.h"
#include "window_fixture.h"

namespace wvl {
namespace {

using test::read_bytes;
using test::WindowTest;

using test::kParty;

// An online player with a 41 ms delay; keys in extra replace these defaults or add to them.
Json entry(const std::string& name, Json extra = Json::object()) {
    Json e = {{"name", name}, {"online", true}, {"rtt_ms", 41}};
    for (auto& [k, v] : extra.items()) e[k] = v;
    return e;
}

TEST(PlayerView, TextsFollowTheState) {
    struct Case {
        Json entry;
        QString colour;
        QString state;
    };
    // Fractions of a millisecond are cut off, not rounded: 3200.9 shows as 3200. An entry with
    // only a name counts as offline, last seen 0 ms ago.
    const std::vector<Case> cases = {
        {entry("Ana"), "green", "●  Online    ·    41 ms"},
        {entry("Ana", {{"lagging", true}}), "warning", "●  Conexão instável    ·    41 ms"},
        // Offline wins over lagging and shows the time since last seen.
        {entry("Ana", {{"online", false}, {"lagging", true}, {"last_seen_ms", 3200.9}}), "critical",
         "●  Sem sinal    ·    3200 ms"},
        {Json{{"name", "Ana"}}, "critical", "●  Sem sinal    ·    0 ms"},
    };
    for (const auto& c : cases) {
        PlayerView view = player_view(c.entry);
        EXPECT_EQ(view.colour_key, c.colour) << c.entry.dump();
        EXPECT_EQ(view.state, c.state) << c.entry.dump();
    }
    // The visible summary doubles the ampersand for Qt, while the accessible name keeps it as
    // typed. 3725 seconds are 62 × 60 + 5, and minutes are not carried into hours. The entry has
    // no loss_pct, which reads as 0.0%.
    PlayerView view = player_view(entry("A&B", {{"uptime_seconds", 3725}, {"avg_rtt_ms", 50.7}, {"jitter_ms", 3}}));
    EXPECT_EQ(view.summary, "A&&B");
    EXPECT_EQ(view.accessible_name, "A&B: detalhes da conexão");
    EXPECT_EQ(view.details, "Média 50 ms  ·  Jitter 3 ms\nAtrasos 0.0%  ·  Conectado há 62m 5s");
    // The name is the one field that can't be left out, and the entry itself must be an object.
    EXPECT_THROW(player_view(Json{{"online", true}}), std::invalid_argument);
    EXPECT_THROW(player_view(Json::array()), std::invalid_argument);
}

TEST_F(WindowTest, RosterReusesCardsInTheServersOrder) {
    window->session().receive_party(kParty.to_json());
    window->render_roster(Json::array({entry("Ana"), entry("Bia"), entry("Caio")}));
    PlayerCard* ana = window->rows().at("Ana");
    PlayerCard* caio = window->rows().at("Caio");
    // Opened before the second roster, so that a card built anew would be noticed by its closed
    // details.
    ana->toggle_details();
    // Bia is left out and the other two swap places: her card must go, while theirs move within
    // the layout. Their pointers remain usable because the widgets are kept.
    window->render_roster(Json::array({entry("Caio"), entry("Ana", {{"lagging", true}})}));
    EXPECT_EQ(window->rows().size(), 2u);
    EXPECT_EQ(window->rows().at("Ana"), ana);  // same widgets, not recreated
    EXPECT_EQ(window->rows().at("Caio"), caio);
    EXPECT_TRUE(ana->details_shown());  // opened details stay open
    EXPECT_EQ(window->roster_layout()->indexOf(caio), 0);
    EXPECT_EQ(window->roster_layout()->indexOf(ana), 1);
    EXPECT_TRUE(ana->state()->text().startsWith("●  Conexão instável"));
    EXPECT_TRUE(window->empty_label()->isHidden());

    window->render_roster(Json::array());
    EXPECT_TRUE(window->rows().empty());
    EXPECT_FALSE(window->empty_label()->isHidden());
}

TEST_F(WindowTest, MalformedRosterChangesNothing) {
    window->render_roster(Json::array({entry("Ana")}));
    PlayerCard* ana = window->rows().at("Ana");
    // The second case is the telling one: a good entry comes before one without a name. The whole
    // roster has to be checked before a card is touched, or Bia would appear, or Ana vanish,
    // before the exception.
    for (const Json& bad : {Json::object(), Json::array({entry("Bia"), Json{{"online", true}}}), Json("x")}) {
        EXPECT_THROW(window->render_roster(bad), std::invalid_argument);
        ASSERT_EQ(window->rows().size(), 1u);
        EXPECT_EQ(window->rows().at("Ana"), ana);
    }
}

TEST_F(WindowTest, ClearRosterResetsTheSeatCount) {
    // Set by hand so that clearing has an old count to overwrite.
    window->room_label()->setText("3 / 5");
    window->render_roster(Json::array({entry("Ana")}));
    window->clear_roster();
    EXPECT_TRUE(window->rows().empty());
    EXPECT_EQ(window->room_label()->text(), "— / 5");
    EXPECT_FALSE(window->empty_label()->isHidden());
}

TEST_F(WindowTest, PartyBarStates) {
    struct Case {
        bool signed_in;
        bool active;
        QString title, hint, empty;
    };
    const std::vector<Case> cases = {
        {false, false, "Sua próxima PT começa aqui", "Entre na sua conta para criar uma PT ou usar um convite.",
         "Uma PT só para sua equipe\nCada grupo tem cinco vagas e seus próprios alertas."},
        {true, false, "Sua próxima PT começa aqui", "Crie uma PT ou entre com o código dos seus colegas.",
         "Uma PT só para sua equipe\nCada grupo tem cinco vagas e seus próprios alertas."},
        {true, true, "Auroria · TOTEM", "Código da PT: ABCD-2345",
         "Sua equipe aparece aqui\nCompartilhe o código com seus colegas."},
    };
    for (const auto& c : cases) {
        window->session().set_signed_in(c.signed_in);
        // A null Json stands for no party. The session is changed directly, so
        // update_party_controls must run before the widgets are read.
        window->session().receive_party(c.active ? kParty.to_json() : Json());
        window->update_party_controls();
        EXPECT_EQ(window->create_party_button()->isHidden(), c.active);
        EXPECT_EQ(window->join_party_button()->isHidden(), c.active);
        EXPECT_EQ(window->copy_party_button()->isHidden(), !c.active);
        EXPECT_EQ(window->leave_party_button()->isHidden(), !c.active);
        // Enabling follows the sign-in alone, even in the last case, where the button is hidden.
        EXPECT_EQ(window->create_party_button()->isEnabled(), c.signed_in);
        EXPECT_EQ(window->party_title()->text(), c.title);
        EXPECT_EQ(window->party_hint()->text(), c.hint);
        EXPECT_EQ(window->empty_label()->text(), c.empty);
    }
    // Relies on the last case above having left the party active.
    window->copy_party_code();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "ABCD-2345");
}

TEST_F(WindowTest, StartPartyNeedsASignInAndAValidRequest) {
    const auto generation = window->session().config().record().generation;
    // The code is valid here, so the refusal comes only from the missing sign-in; the next attempt
    // turns this round, with a sign-in but a code that is too short. The generation is compared
    // after both.
    EXPECT_FALSE(window->start_party(Json{{"action", "join"}, {"code", "ABCD2345"}}));
    EXPECT_EQ(window->notification()->message_label()->text(), "Entre na sua conta para escolher uma PT.");
    window->session().set_signed_in(true);
    EXPECT_FALSE(window->start_party(Json{{"action", "join"}, {"code", "ABC"}}));
    EXPECT_EQ(window->session().config().record().generation, generation);

    EXPECT_TRUE(window->start_party(Json{{"action", "join"}, {"code", "abcd-2345"}}));
    EXPECT_EQ(window->session().config().record().generation, generation + 1);
    // The code is stored in one form whatever was typed: "abcd-2345" loses its hyphen and becomes
    // upper case.
    EXPECT_EQ(window->session().config().record().party, PartyRequest::join("ABCD2345"));
    // Taking the request ends the current sign-in, so the session has to be signed in again under
    // the new choice.
    EXPECT_FALSE(window->session().signed_in());
    EXPECT_EQ(load_config_file(places().config_path).party, PartyRequest::join("ABCD2345"));
}

TEST_F(WindowTest, LeavingWorksWhileTheLinkIsDown) {
    window->session().receive_party(kParty.to_json());
    window->session().set_signed_in(false);
    // Unlike start_party, leaving asks for no sign-in. The choice falls back to the lobby and the
    // active party is dropped at once, without an answer from the server.
    window->leave_party();
    EXPECT_EQ(window->session().config().record().party, PartyRequest::lobby());
    EXPECT_FALSE(window->session().active_party());
}

TEST_F(WindowTest, DialogValidatesAndDrawsANewRequestIdEachTime) {
    window->session().set_signed_in(true);
    std::vector<Json> started;
    ClientConfig config = window->session().config().record();
    config.last_hunt = "Minha hunt";
    // The callback stands in for the window's start_party; what it returns tells the dialog
    // whether the request was taken.
    PartyDialog dialog(window.get(), "create", config, [&](const Json& r) {
        started.push_back(r);
        return true;
    });
    EXPECT_EQ(dialog.hunt_input()->currentText(), "Minha hunt");  // even when not a preset
    EXPECT_EQ(dialog.world_input()->maxLength(), 40);
    // Spaces alone count as no world.
    dialog.world_input()->setText("   ");
    dialog.accept_step();
    EXPECT_EQ(dialog.error_label()->text(), "Informe o mundo com até 40 caracteres.");
    // The request is kept even when it fails validation, so its id can be compared with that of
    // the next attempt. The callback must not have seen either one.
    const std::string first_id = dialog.last_request()["request_id"];
    dialog.accept_step();
    EXPECT_NE(dialog.last_request()["request_id"], first_id);
    EXPECT_TRUE(started.empty());

    dialog.world_input()->setText(" Auroria ");
    dialog.accept_step();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(is_hex32(started[0]["request_id"].get<std::string>()));
    // Without hyphens, the first two groups of a UUID take 8 + 4 = 12 digits, so index 12 holds
    // the version digit.
    EXPECT_EQ(started[0]["request_id"].get<std::string>()[12], '4');  // version 4

    PartyDialog join(window.get(), "join", config, [&](const Json& r) {
        started.push_back(r);
        return false;  // the sign-in was lost meanwhile: the dialog stays open
    });
    join.code_input()->setText("abcd 2345");
    join.accept_step();
    EXPECT_EQ(join.error_label()->text(), "");
    // The dialog passes the code on as typed, with its space and lower case; bringing it into the
    // stored form is not its job.
    EXPECT_EQ(started.back()["code"], "abcd 2345");
    // The result stays 0, the value of a dialog that has not been accepted, and no error text is
    // shown, since the input itself was fine.
    EXPECT_EQ(join.result(), 0);
}

TEST_F(WindowTest, SignOutDropsPasswordAndParty) {
    window->name_input()->setText("Ana");
    window->email_input()->setText("ana@example.com");
    window->secret_input()->setText("segredo");
    window->save_settings();
    window->session().receive_party(kParty.to_json());
    // Gives the sign-out a party choice to reset. The generation is read only afterwards, so that
    // the one step counted below belongs to the sign-out.
    window->session().config().modify([](ClientConfig& c) { c.party = PartyRequest::join("ABCD2345"); });
    const auto generation = window->session().config().record().generation;
    // Shows the password in plain text, so that the later echo mode check proves it was masked
    // again.
    window->show_secret()->setChecked(true);
    window->logout_account();
    const ClientConfig& c = window->session().config().record();
    EXPECT_EQ(c.generation, generation + 1);
    EXPECT_EQ(c.paused, true);
    EXPECT_EQ(c.account_password, "");
    EXPECT_EQ(c.party, PartyRequest::lobby());
    EXPECT_EQ(c.player_name, "Ana");
    EXPECT_EQ(window->secret_input()->text(), "");
    EXPECT_EQ(window->secret_input()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(window->settings_frame()->isHidden());
    EXPECT_EQ(window->account_label()->text(), "Entre na sua conta para continuar.");
    // The raw text is searched, because loading the file would only show the fields the loader
    // knows.
    const std::string file = read_bytes(places().config_path);
    EXPECT_NE(file.find("\"paused\": true"), std::string::npos);
    EXPECT_EQ(file.find("segredo"), std::string::npos);
}

TEST_F(WindowTest, EnterInAnyFieldOfTheFormPressesEntrar) {
    window->email_input()->setText("ana@example.com");
    window->name_input()->setText("Ana");
    window->secret_input()->setText("segredo");
    for (QLineEdit* field : {window->email_input(), window->name_input(), window->secret_input()}) {
        // Return is the main key and Enter the one on the number pad; Qt reports them as different
        // keys, so both are tried in all three fields.
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
            // Cleared in each round so that the message read below comes from this key press and
            // not from the one before.
            window->notification()->clear();
            const auto generation = window->session().config().record().generation;
            QTest::keyClick(field, key);
            // Exactly one step: a key handled by both the field and a default button would save
            // twice.
            EXPECT_EQ(window->session().config().record().generation, generation + 1) << field->text().toStdString();
            EXPECT_EQ(window->notification()->message_label()->text(), "Configuração salva. Reconectando...");
        }
    }
    EXPECT_EQ(window->session().config().record().player_name, "Ana");
}

TEST_F(WindowTest, SettingsToggleMasksThePasswordAgain) {
    window->show_secret()->setChecked(true);
    EXPECT_EQ(window->secret_input()->echoMode(), QLineEdit::Normal);
    // Switching the settings view must clear the box as well as mask the field, or the two would
    // disagree when the form is next shown.
    window->toggle_settings();
    EXPECT_FALSE(window->show_secret()->isChecked());
    EXPECT_EQ(window->secret_input()->echoMode(), QLineEdit::Password);
}

TEST_F(WindowTest, OnlyTheSignUpAddressOpens) {
    std::vector<QUrl> opened;
    // Replaces the real opener, so no browser starts and the test can see each address passed on.
    window->set_url_opener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    // This address must be dropped without reaching the opener; the single entry counted below
    // comes from the button.
    window->open_portal_url("https://example.org/phish");
    window->create_account_button()->click();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), "https://localhost/conta/cadastro");
}

}  // namespace
}  // namespace wvl
