/*
 * Feeds records to the session's event queue and checks what the window makes of them. A test
 * queues records with put, which stamps the current generation, or with put_record, which names
 * one or gives none; process_events then takes them in order, updates the session and brings
 * labels, rows and notices into line. A record from another generation is dropped, which is how
 * the leftovers of an earlier connection are kept off the screen. Some records open a modal box
 * that blocks process_events, so its answer has to be scheduled beforehand.
 */
#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include "core/platform/system.h"
#include "overlay/player_card.h"
#include "tests/support/temp_dir.h"
#include "window_fixture.h"

namespace wvl {
namespace {

using test::WindowTest;

// Shared by the party and by the rosters meant for it: a roster is shown only if its party_id
// equals the active party's id.
const std::string kPartyId = "0123456789abcdef0123456789abcdef";

// Gives no capacity, so the 5 in the "2 / 5" checked further down does not come from this record.
Json party_json() { return Json{{"id", kPartyId}, {"code", "ABCD2345"}, {"world", "Auroria"}, {"hunt", "TOTEM"}}; }

Json player(const std::string& name, bool online = true, bool lagging = false) {
    return Json{{"name", name}, {"online", online}, {"lagging", lagging}, {"rtt_ms", 40}};
}

// Closes the modal box that the next handler opens.
void close_next_box() {
    // A zero timer fires the next time an event loop runs, which is the box's own loop once it is
    // open. It must be set before the call that opens the box, as that call returns only when the
    // box is closed. With no box open it does nothing.
    QTimer::singleShot(0, [] {
        if (QWidget* box = QApplication::activeModalWidget()) box->close();
    });
}

// Building the window, opening it and letting it pump must not start a network thread or an update
// check by themselves; network_finished is true simply because there is no thread to wait for.
TEST_F(WindowTest, TheWindowShowsTheSessionItIsHandedAndStartsNoWorkerOfItsOwn) {
    EXPECT_EQ(&window->session(), &session);
    window->expand_panel();
    window->timer()->start();
    QTest::qWait(200);  // built, open and pumping
    EXPECT_EQ(session.network(), nullptr);
    EXPECT_TRUE(window->network_finished());
    EXPECT_FALSE(window->update_check_running());
    // Its view follows what the session is told.
    put("connection", {{"connected", true}, {"text", "Conectado"}});
    // No process_events call is made here: the timer started above has to deliver the record by
    // itself.
    ASSERT_TRUE(test::wait_for([&] { return window->status_label()->text() == "● Conta conectada"; }));
}

// Runs the pump as its timer would, `runs` times.
void pump(MainWindow& window, int runs) {
    // A direct call counts as a pass just like a timer tick, so the tests can reach the idle limit
    // without real time going by.
    for (int i = 0; i < runs; ++i) window.process_events();
}

// The pump sleeps while nothing comes in: a run of empty passes slows the
// timer down, and the first record put on the queue brings the 80 ms pace
// back. Records that keep coming keep that pace. A stopped timer (a paused
// pump) stays stopped; the record waits for its restart.
TEST_F(WindowTest, AnIdlePumpSleepsUntilARecordIsQueued) {
    QTimer* timer = window->timer();
    timer->start();
    // One pass short of the limit. The next pass finds a record, so the count starts over and
    // another full run of empty passes is needed; without that restart the pump would already be
    // slow after the second batch.
    pump(*window, MainWindow::IDLE_AFTER_EMPTY_RUNS - 1);
    EXPECT_EQ(timer->interval(), MainWindow::PUMP_MS);
    put("connection", {{"connected", false}, {"text", "Um"}});
    pump(*window, 1);
    pump(*window, MainWindow::IDLE_AFTER_EMPTY_RUNS - 1);
    EXPECT_EQ(timer->interval(), MainWindow::PUMP_MS);  // the record started the count again
    pump(*window, 1);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), MainWindow::IDLE_PUMP_MS);

    put("connection", {{"connected", true}, {"text", "Conectado"}});
    put("connection", {{"connected", false}, {"text", "Dois"}});
    // The wake-up travels as a posted event. Delivering posted events alone, without running
    // timers, shows the two effects apart: the pace has changed, but both records are still
    // queued.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), MainWindow::PUMP_MS);
    EXPECT_EQ(window->session().events()->size(), 2u);  // handled at the tick, not at the wake-up
    ASSERT_TRUE(test::wait_for([&] { return window->status_label()->text() == "○ Dois"; }));

    // A full run of empty passes is enough whatever the count was after the wait above.
    pump(*window, MainWindow::IDLE_AFTER_EMPTY_RUNS);
    ASSERT_EQ(timer->interval(), MainWindow::IDLE_PUMP_MS);
    timer->stop();
    put("connection", {{"connected", false}, {"text", "Pausado"}});
    // The wake-up resets the interval of the stopped timer without starting it, so a restart
    // begins at the fast pace and picks the waiting record up quickly.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(timer->interval(), MainWindow::PUMP_MS);
    EXPECT_EQ(window->session().events()->size(), 1u);
    timer->start();
    ASSERT_TRUE(test::wait_for([&] { return window->status_label()->text() == "○ Pausado"; }));
}

TEST_F(WindowTest, StaleGenerationsAreDroppedAndUpdateRecordsNeverAre) {
    // Seven generations ahead of the current one: a record is dropped for being different, not
    // only for being older. The update record carries no generation and is handled whatever the
    // session's is.
    put_record("connection", window->session().config().record().generation + 7, Json{{"connected", true}});
    put_record("update_error", std::nullopt, Json{{"message", "x"}});
    // Both of the checker's functions do nothing, so the check stays running until the queued
    // update_error ends it. That makes the flag below depend on the record alone.
    window->session().set_update_checker(std::make_unique<UpdateChecker>([](auto, auto) {}, [](bool) {}));
    window->check_updates(true);
    ASSERT_TRUE(window->update_check_running());
    // Handling the update error opens a box, which would otherwise hold process_events for good.
    close_next_box();
    window->process_events();
    EXPECT_EQ(window->status_label()->text(), "○ Aguardando conexão");  // the stale record did nothing
    EXPECT_FALSE(window->update_check_running());                       // the update record was handled
    EXPECT_EQ(window->session().events()->size(), 0u);
}

// The record's own text is shown only when the link is down. When it is up the window chooses the
// words itself, by whether a party is active, and so the text "ignored" never appears.
TEST_F(WindowTest, ConnectionShowsItsOwnStatusTexts) {
    put("connection", {{"connected", true}, {"text", "Conectado"}});
    window->process_events();
    EXPECT_EQ(window->status_label()->text(), "● Conta conectada");
    EXPECT_TRUE(window->session().signed_in());
    EXPECT_TRUE(window->settings_frame()->isHidden());

    put("party_ready", {{"party", party_json()}});
    put("connection", {{"connected", true}, {"text", "ignored"}});
    window->process_events();
    EXPECT_EQ(window->status_label()->text(), "● PT conectada");

    put("connection", {{"connected", false}, {"text", "Conexão perdida"}});
    window->process_events();
    EXPECT_EQ(window->status_label()->text(), "○ Conexão perdida");
    EXPECT_FALSE(window->session().signed_in());
}

// A download notice goes to the notification, not to the status line, and must neither count as
// signed in nor hide the form.
TEST_F(WindowTest, DownloadNoticeLeavesTheSignInStateAlone) {
    put_record("download_started", std::nullopt, Json{{"text", "Baixando atualização 6.6.0..."}});
    window->process_events();
    EXPECT_FALSE(window->session().signed_in());
    EXPECT_FALSE(window->settings_frame()->isHidden());
    EXPECT_EQ(window->notification()->message_label()->text(), "Baixando atualização 6.6.0...");
}

// However the party came about, it is remembered as a join by its code, both in memory and on
// disk, so that the next start returns to the same party.
TEST_F(WindowTest, PartyReadyIsRememberedAsAJoin) {
    put("party_ready", {{"party", party_json()}});
    window->process_events();
    ASSERT_TRUE(window->session().active_party());
    EXPECT_EQ(window->session().config().record().party, PartyRequest::join("ABCD2345"));
    EXPECT_EQ(window->session().config().record().last_world, "Auroria");
    EXPECT_EQ(load_config_file(places().config_path).party, PartyRequest::join("ABCD2345"));
}

// Both records are queued with generation g. Handling the refusal raises it to g + 1 within the
// same pass, so the connection record behind it no longer matches and is dropped. This works only
// because the generation is compared as each record is handled, not once for the whole pass;
// otherwise the status line would claim a connection.
TEST_F(WindowTest, PartyRefusalReturnsToTheLobbyWithANewGeneration) {
    put("party_ready", {{"party", party_json()}});
    window->process_events();
    const auto generation = window->session().config().record().generation;
    put("account_error", {{"code", "party_not_found"}, {"message", "PT não encontrada."}});
    put("connection", {{"connected", true}});  // same old generation: must drop after the refusal
    window->process_events();
    EXPECT_EQ(window->session().config().record().generation, generation + 1);
    EXPECT_EQ(window->session().config().record().party, PartyRequest::lobby());
    EXPECT_FALSE(window->session().active_party());
    EXPECT_EQ(window->account_label()->text(), "PT não encontrada.");
    EXPECT_FALSE(window->account_label()->isHidden());
    EXPECT_EQ(window->status_label()->text(), "○ Aguardando conexão");
    EXPECT_EQ(window->notification()->title_label()->text(), "Warvel");
    EXPECT_EQ(window->notification()->message_label()->text(), "PT não encontrada.");
    // The lobby is written to the file as well, or the next start would ask for the refused party
    // again.
    EXPECT_EQ(load_config_file(places().config_path).party, PartyRequest::lobby());
}

TEST_F(WindowTest, PartyRefusalWhoseSaveFailsStillReconnectsToTheLobby) {
    put("party_ready", {{"party", party_json()}});
    put("connection", {{"connected", true}});
    window->process_events();
    ASSERT_EQ(window->status_label()->text(), "● PT conectada");
    const auto generation = window->session().config().record().generation;
    // Counted beforehand, so the check is on the one reconnect the refusal adds and not on what
    // came earlier.
    const int reconnects_before = reconnects();
    {
        // The config file cannot be written while this object lives; the braces end it before the
        // later steps.
        test::UnwritableConfig unwritable;
        put("account_error", {{"code", "party_not_found"}, {"message", "PT não encontrada."}});
        window->process_events();
    }
    EXPECT_EQ(reconnects(), reconnects_before + 1);  // the thread waiting after the refusal goes on
    EXPECT_EQ(window->session().config().record().generation, generation + 1);
    EXPECT_EQ(window->session().config().record().party, PartyRequest::lobby());
    EXPECT_FALSE(window->session().active_party());
    EXPECT_EQ(window->notification()->message_label()->text(), "PT não encontrada.");
    // The refusal is on screen and the save warning waits behind it, so the user learns why the
    // party was left before hearing about the file.
    ASSERT_EQ(window->notification()->pending().size(), 1u);
    EXPECT_TRUE(window->notification()->pending()[0].message.startsWith("Não foi possível salvar a configuração: "));
    EXPECT_EQ(window->notification()->pending()[0].kind, "warning");

    // The new session's records are handled, and they put the lobby on screen.
    put("clear_roster");
    // A null party means the lobby. These records are stamped after the refusal and so carry the
    // new generation, which is why they are handled and none remains.
    put("party_ready", {{"party", nullptr}});
    put("connection", {{"connected", true}});
    window->process_events();
    EXPECT_EQ(window->session().events()->size(), 0u);
    EXPECT_EQ(window->status_label()->text(), "● Conta conectada");
    EXPECT_EQ(window->party_title()->text(), "Sua próxima PT começa aqui");
}

// A failed save must not stop the sign-in: the new values are used from memory and the link
// reconnects. Only the notice differs, and the success text must not follow the warning.
TEST_F(WindowTest, AFailedSignInSaveIsAWarningAndNothingClaimsItWasSaved) {
    window->name_input()->setText("Ana");
    window->email_input()->setText("ana@example.com");
    window->secret_input()->setText("segredo");
    const auto generation = window->session().config().record().generation;
    const int reconnects_before = reconnects();
    {
        test::UnwritableConfig unwritable;
        window->save_settings();
    }
    EXPECT_EQ(window->session().config().record().generation, generation + 1);  // the new values stay in memory
    EXPECT_EQ(window->session().config().record().account_password, "segredo");
    EXPECT_EQ(reconnects(), reconnects_before + 1);
    EXPECT_TRUE(window->notification()->message_label()->text().startsWith("Não foi possível salvar a configuração: "));
    EXPECT_EQ(notice_kind(), "warning");
    EXPECT_TRUE(window->notification()->pending().empty());  // no "Configuração salva" after it

    // The same form is saved again with the file writable, which shows that the warning came from
    // the failed write and not from the values typed.
    window->save_settings();  // written this time
    EXPECT_EQ(window->notification()->message_label()->text(), "Configuração salva. Reconectando...");
    EXPECT_EQ(notice_kind(), "info");
}

// One window goes through a whole account story, and the account line has to agree with the latest
// event at each step. The name shown is display_name ("Ana"), not username ("ana").
TEST_F(WindowTest, TheAccountLineAgreesWithTheLink) {
    const Json ana = {{"username", "ana"}, {"display_name", "Ana"}};
    put("account_status", {{"account", ana}});
    put("connection", {{"connected", true}});
    window->process_events();
    EXPECT_EQ(window->account_label()->text(), "Conta conectada: Ana");
    EXPECT_FALSE(window->account_label()->isHidden());

    // The link fails: the footer says so and the line claims no connected account.
    put("clear_roster");
    put("connection", {{"connected", false}, {"text", "Servidor indisponível · Connection refused"}});
    window->process_events();
    EXPECT_EQ(window->status_label()->text(), "○ Servidor indisponível · Connection refused");
    // Either outcome will do, hiding the line or changing its text, as long as it no longer says
    // the account is connected.
    EXPECT_TRUE(window->account_label()->isHidden() || !window->account_label()->text().contains("conectada"));

    // Back again, then a refusal: its message stays through the records that follow it.
    put("account_status", {{"account", ana}});
    put("connection", {{"connected", true}});
    // The refusal is followed by the records of the closing link. They must not wipe its message,
    // which is the user's only explanation in the account line.
    put("account_error", {{"code", "session_expired"}, {"message", "Sessão expirada."}});
    put("clear_roster");
    put("connection", {{"connected", false}, {"text", "Sessão expirada."}});
    window->process_events();
    EXPECT_EQ(window->account_label()->text(), "Sessão expirada.");
    EXPECT_FALSE(window->account_label()->isHidden());

    // The server reports no account; signing out then shows the prompt.
    put("account_status", {{"account", nullptr}});
    window->process_events();
    // A report of no account hides the line, even though it still held the refusal's message.
    EXPECT_TRUE(window->account_label()->isHidden());
    window->logout_account();
    EXPECT_EQ(window->account_label()->text(), "Entre na sua conta para continuar.");
    EXPECT_FALSE(window->account_label()->isHidden());
}

// The first of three equal failures is written in full and the next two are only counted. The
// link's return ends that run, so the fourth write is a full line again: two full lines and one
// note of 2 repeats. Without the return it would have been a third repeat.
TEST_F(WindowTest, ALinkThatComesBackEndsARunOfIdenticalFailuresInTheLog) {
    // Starts from an empty log, so the counts below cover this test alone.
    std::filesystem::remove(places().log_path);
    const std::string failure = "Conexão perdida: Connection refused";
    for (int i = 0; i < 3; ++i) window->session().link_log().write(failure);
    // Even a session that the pump then drops as stale reached the server.
    put_record("connection", window->session().config().record().generation + 5, Json{{"connected", true}});
    window->process_events();
    window->session().link_log().write(failure);
    const std::string log = test::read_bytes(places().log_path);
    EXPECT_NE(log.find(" | " + failure + " (repetida mais 2 vezes)"), std::string::npos) << log;
    size_t full_lines = 0;
    // The line ending is part of the search text, so the summary line, which has the repeat note
    // after the same words, is not counted as a full one.
    const std::string line = " | " + failure + std::string(platform::line_ending());
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++full_lines;
    EXPECT_EQ(full_lines, 2u) << log;
}

// The update question speaks Portuguese on every platform (Qt's own button
// captions are English without a translation of Qt), and the button
// captioned "Não" declines.
TEST_F(WindowTest, TheUpdateQuestionAnswersInPortuguese) {
    QStringList captions;
    // Runs inside the question's own event loop, while process_events below is still waiting for
    // an answer. The captions are collected in a loop of their own before the click, because the
    // click closes the box.
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        for (QAbstractButton* button : box->buttons()) captions << button->text();
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QStringLiteral("Não")) button->click();
    });
    put_record("update_available", std::nullopt,
               Json{{"version", "7.0.0"},
                    {"installer_url", "https://localhost/Warvel_Setup_7.0.0.exe"},
                    {"sha256", std::string(64, 'a')},
                    {"notes", ""}});
    window->process_events();
    // The order of the buttons differs between platforms; sorted, the captions can be compared
    // with one fixed list.
    captions.sort();
    EXPECT_EQ(captions, (QStringList{QStringLiteral("Não"), QStringLiteral("Sim")}));
    // Declined: no download was started. An installer thread would have
    // put its notice or its failure well within this wait.
    QTest::qWait(500);
    EXPECT_TRUE(session.events()->drain().empty()) << "pressing \"Não\" started a download";
}

// The button captioned "Sim" starts the download, whatever its role; the
// one captioned "Não" starts nothing (the test above).
TEST_F(WindowTest, TheUpdateQuestionsSimStartsTheDownload) {
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        for (QAbstractButton* button : box->buttons())
            if (button->text() == QStringLiteral("Sim")) button->click();
    });
    put_record("update_available", std::nullopt,
               Json{{"version", "7.0.0"},
                    {"installer_url", "https://localhost/Warvel_Setup_7.0.0.exe"},
                    {"sha256", std::string(64, 'a')},
                    {"notes", ""}});
    window->process_events();
    // Only the installer thread puts these: its download notice, or its
    // failure (this offer's address is not the release's channel).
    bool started = false;
    // Waits at most 1000 times 10 ms, about ten seconds, and stops at the first sign of the
    // installer thread. Taking the records straight from the queue keeps the window from handling
    // them.
    for (int i = 0; i < 1000 && !started; ++i) {
        for (const auto& record : session.events()->drain())
            if (record.type() == "connection" || record.type() == "update_error") started = true;
        if (!started) QTest::qWait(10);
    }
    EXPECT_TRUE(started) << "pressing \"Sim\" started no download";
}

// Unlike a refused party, a refused sign-in keeps the generation: the form is reopened for new
// details instead of moving to the lobby. The record has no message, so the line falls back to a
// fixed text.
TEST_F(WindowTest, OtherAccountErrorsReopenTheSignInForm) {
    window->settings_frame()->hide();
    const auto generation = window->session().config().record().generation;
    put("account_error", {{"code", "invalid_credentials"}});
    window->process_events();
    EXPECT_EQ(window->session().config().record().generation, generation);
    EXPECT_FALSE(window->settings_frame()->isHidden());
    EXPECT_EQ(window->account_label()->text(), "Acesso indisponível.");
}

// The same kind of roster comes three times: with no active party, with another party's id and
// with the right id. Only the last may create rows.
TEST_F(WindowTest, RostersOfOtherPartiesChangeNothing) {
    put("roster", {{"party_id", kPartyId}, {"players", {player("Ana")}}, {"room_count", 1}});
    window->process_events();
    EXPECT_TRUE(window->rows().empty());  // no active party yet

    put("party_ready", {{"party", party_json()}});
    put("roster", {{"party_id", std::string(32, 'f')}, {"players", {player("Ana")}}, {"room_count", 1}});
    window->process_events();
    EXPECT_TRUE(window->rows().empty());

    put("roster", {{"party_id", kPartyId}, {"players", {player("Ana"), player("Bia")}}, {"room_count", 2}});
    window->process_events();
    EXPECT_EQ(window->rows().size(), 2u);
    EXPECT_EQ(window->room_label()->text(), "2 / 5");
}

// The second roster's player has no name, which ends the pass at that record. The bad record is
// used up, so it cannot block the queue, and the "stable" record behind it is handled by the next
// pass.
TEST_F(WindowTest, MalformedRecordEndsTheRunAndKeepsTheRest) {
    put("party_ready", {{"party", party_json()}});
    window->process_events();
    put("roster", {{"party_id", kPartyId}, {"players", {player("Ana")}}, {"room_count", 1}});
    window->process_events();
    put("roster", {{"party_id", kPartyId}, {"players", {Json{{"online", true}}}}, {"room_count", 1}});
    put("stable", {{"name", "Ana"}});
    window->process_events();
    EXPECT_EQ(window->rows().size(), 1u);               // the bad roster changed nothing
    EXPECT_EQ(window->session().events()->size(), 1u);  // the next record waits for the next tick
    window->process_events();
    EXPECT_EQ(window->session().events()->size(), 0u);
}

// The gap is counted per name from the last alert shown and must be more than 15 seconds: for Ana,
// 1015.0 is exactly 15 after 1000.0 and is held back, while 1015.5 passes. The held-back report
// does not restart the count, or 1015.5 would be too early as well.
TEST_F(WindowTest, LagAlertsAreSpacedByFifteenSeconds) {
    window->session().handle_lagging("Ana", 250, 1000.0);
    window->session().handle_lagging("Ana", 260, 1015.0);  // held back
    window->session().handle_lagging("Bia", 300, 1001.0);  // another name alerts
    window->session().handle_lagging("Ana", 270, 1015.5);  // far enough
    // One notice is on screen and the others wait, so the total is the waiting ones plus one: Ana,
    // Bia, then Ana again.
    EXPECT_EQ(window->notification()->pending().size() + 1, 3u);
    window->notification()->clear();
    // Only half a second has passed since Ana's last alert, so the next one can appear only
    // because the remembered times are gone.
    window->session().lag_alerts().clear();
    window->session().handle_lagging("Ana", 250, 1016.0);  // a sign-in forgets the times
    EXPECT_TRUE(window->notification()->active());
}

// Closing the window by the system's means only folds the panel away; leaving the program takes
// real_close.
TEST_F(WindowTest, CloseRequestFromTheSystemCollapses) {
    window->expand_panel();
    EXPECT_TRUE(window->expanded());
    window->close();
    EXPECT_FALSE(window->expanded());
    EXPECT_FALSE(window->quitting());
}

TEST_F(WindowTest, SignInRaisesTheGenerationAndDropsOldRecords) {
    const auto before = window->session().config().record().generation;
    window->name_input()->setText("  Ana  ");
    window->email_input()->setText(" ana@example.com ");
    window->secret_input()->setText(" segredo ");
    // Queued before the sign-in on purpose: each of the two saves raises the generation by one, so
    // by the time the record is handled it is two behind and is dropped.
    put("connection", {{"connected", true}});  // stamped with the old generation
    window->save_settings();
    window->save_settings();
    window->process_events();
    EXPECT_EQ(window->session().config().record().generation, before + 2);
    EXPECT_EQ(window->status_label()->text(), "○ Aguardando conexão");
    EXPECT_EQ(window->session().config().record().player_name, "Ana");
    EXPECT_EQ(window->session().config().record().account_email, "ana@example.com");
    // Name and email lose their outer spaces, but the password keeps them, since a space may be
    // part of it.
    EXPECT_EQ(window->session().config().record().account_password, " segredo ");
    EXPECT_EQ(window->session().config().record().paused, false);
    std::string file = test::read_bytes(places().config_path);
    // The password stays usable in memory but must not appear in readable form in the file.
    EXPECT_EQ(file.find("segredo"), std::string::npos);
}

}  // namespace
}  // namespace wvl
