// The alert control in the real window: the card's mute menu and marks, the
// minute of history on the cards, counted losses, the master mute in the
// handle's and the tray's menus, and the party's history.

#include <QListWidget>

#include <chrono>

#include "overlay/party_history_dialog.h"
#include "window_fixture.h"

namespace wvl {
namespace {

using test::wait_for;
using test::WindowTest;

using test::kParty;

// Builds one player as the roster message carries it. last_seen_ms is the same for everyone, so
// tests vary only the name, presence, delay and lag.
Json member(const std::string& name, bool online = true, long long rtt = 40, bool lagging = false) {
    return {{"name", name}, {"online", online}, {"lagging", lagging}, {"rtt_ms", rtt}, {"last_seen_ms", 6000}};
}

// Looks only at the menus directly inside this one and gives nullptr when no title matches, so
// callers that depend on the result assert it first.
QMenu* submenu(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions())
        if (action->menu() && action->menu()->title() == title) return action->menu();
    return nullptr;
}

// The text must match exactly, including a doubled ampersand; nullptr when there is no such entry.
QAction* action_with_text(QMenu* menu, const QString& text) {
    for (QAction* action : menu->actions())
        if (action->text() == text) return action;
    return nullptr;
}

// Every test starts in a party with Ana and Bia online. Messages are handed over with put and then
// taken in by process_events, so a test has to call both before it looks at the window.
class AlertControlTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The party is announced before the roster, which refers to it by its id.
        put("party_ready", {{"party", kParty.to_json()}});
        roster({member("Ana"), member("Bia")});
    }
    void roster(const std::vector<Json>& players) {
        put("roster", {{"party_id", kParty.id}, {"players", players}, {"room_count", players.size()}});
        window->process_events();
    }
    // Tones from alerts raised so far; sound runs on threads of its own.
    int tones_after_a_while() {
        // For checks that no further sound comes: the wait gives an unwanted tone time to be
        // counted, where reading the counter at once would pass too early. Where sound is
        // expected, tests use wait_for instead.
        QTest::qWait(300);
        return sound->tones;
    }
};

TEST_F(AlertControlTest, TheCardMenuMutesOneMemberWhoseAlertsThenStayOnScreenOnly) {
    PlayerCard* bia = window->rows().at("Bia");
    QMenu* menu = bia->create_context_menu(window.get());
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Silenciar alertas de Bia");
    EXPECT_TRUE(bia->muted_mark()->isHidden());
    menu->actions()[0]->trigger();
    EXPECT_TRUE(window->session().player_muted("Bia"));
    EXPECT_FALSE(bia->muted_mark()->isHidden());
    EXPECT_TRUE(window->rows().at("Ana")->muted_mark()->isHidden());
    // The mute is in the file as soon as the menu entry has been triggered; no separate save is
    // needed.
    EXPECT_EQ(load_config_file(places().config_path).muted_players, std::vector<std::string>{"Bia"});

    // Muting takes away only the sound: the notice still appears with its full text and its
    // critical kind.
    put("offline", {{"name", "Bia"}, {"elapsed", 5000}});
    window->process_events();
    EXPECT_EQ(window->notification()->title_label()->text(), "Bia");
    EXPECT_EQ(window->notification()->message_label()->text(), "Sem sinal há 5000 ms");
    EXPECT_EQ(notice_kind(), "critical");
    EXPECT_EQ(tones_after_a_while(), 0);
    // Ana's loss is the counter-check. One alert makes ten tones, so a total of exactly 10 shows
    // both that sound works and that Bia's alert added nothing.
    put("offline", {{"name", "Ana"}, {"elapsed", 5000}});
    window->process_events();
    EXPECT_TRUE(wait_for([&] { return sound->tones == 10; }, 5000));

    // The mark survives the next roster; the menu now offers to undo it.
    roster({member("Bia"), member("Ana")});
    // The pointer taken at the start is still good, because a card is kept while its member stays
    // in the roster, even when the order changes.
    EXPECT_FALSE(bia->muted_mark()->isHidden());
    // A new menu is built because its wording depends on whether the member is muted now.
    QMenu* again = bia->create_context_menu(window.get());
    EXPECT_EQ(again->actions()[0]->text(), "Reativar alertas de Bia");
    again->actions()[0]->trigger();
    EXPECT_TRUE(bia->muted_mark()->isHidden());
    EXPECT_TRUE(load_config_file(places().config_path).muted_players.empty());
}

// Qt reads a single ampersand in a menu text as the mark of a shortcut key, so it has to be
// doubled to be seen. The mute itself must be stored under the plain name, or it would never match
// the player.
TEST_F(AlertControlTest, ANameWithAnAmpersandShowsAsTypedInTheCardMenu) {
    roster({member("A&B")});
    QMenu* menu = window->rows().at("A&B")->create_context_menu(window.get());
    EXPECT_EQ(menu->actions()[0]->text(), "Silenciar alertas de A&&B");
    menu->actions()[0]->trigger();
    EXPECT_TRUE(window->session().player_muted("A&B"));
}

TEST_F(AlertControlTest, CardsDrawTheirMinuteOfHistoryWithoutGrowing) {
    window->expand_panel();
    // The sizes taken from here on are the baseline for the end of the test; a panel still
    // changing its size would spoil the comparison.
    QTest::qWait(400);
    PlayerCard* ana = window->rows().at("Ana");
    // Measured before Ana's details open, since it later serves as the expected height of Bia's
    // card, which stays closed.
    const int closed_height = ana->sizeHint().height();
    ana->toggle_details();
    QCoreApplication::processEvents();
    const int open_height = ana->sizeHint().height();
    const QRect panel = window->panel_rect();

    // Forty samples half a second apart span 19.5 seconds, so none is old enough to leave the
    // minute. Ana is online for the first 30 and offline for the last 10, and her delay cycles
    // through 40, 65 and 90 ms.
    for (int i = 0; i < 40; ++i) {
        const std::vector<PlayerView> views =
            read_roster(Json::array({member("Ana", i < 30, 40 + i % 3 * 25), member("Bia", true, 300, true)}));
        window->session().sample_roster(views, 1e9 + i * 0.5);  // after the fixture's roster
        window->render_roster(views);
    }
    QCoreApplication::processEvents();
    EXPECT_FALSE(ana->history()->isHidden());
    EXPECT_EQ(ana->history()->samples().size(), 40u);
    EXPECT_EQ(ana->history()->samples().back().state, LinkState::offline);
    // Only online samples count: ten each of 40, 65 and 90 add up to 1950, and 1950 / 30 = 65.
    // With the offline ones included it would be 2575 / 40, about 64. The "1 min" names the length
    // of the history, not the 19.5 seconds filled here.
    EXPECT_EQ(ana->history_stats()->text(), "mín 40 · máx 90 ms\nmédia 65 ms · 1 min");
    EXPECT_FALSE(ana->history_stats()->isHidden());
    EXPECT_TRUE(window->rows().at("Bia")->history_stats()->isHidden());  // details closed
    // Beside the rows, never over their text.
    EXPECT_GE(ana->history()->geometry().left(), ana->state()->geometry().left() + ana->state()->sizeHint().width());
    EXPECT_LE(ana->history()->geometry().right(), ana->width() - 14);
    // The layout and the panel are as they were: the marks sit outside the layout.
    EXPECT_EQ(ana->sizeHint().height(), open_height);
    EXPECT_EQ(window->rows().at("Bia")->sizeHint().height(), closed_height);
    EXPECT_EQ(window->panel_rect(), panel);
}

TEST_F(AlertControlTest, RepeatedLossesSpeakOnceAndShowTheirCountOnTheCardAndTheNotice) {
    // The session reads its time from this variable, so adding to it moves the clock without
    // waiting.
    double now = 5000;
    window->session().set_clock([&now] { return now; });
    put("offline", {{"name", "Bia"}, {"elapsed", 5000}});
    put("reconnected", {{"name", "Bia"}});
    window->process_events();
    // Ten tones are the first loss alone. They are awaited before the second loss, so that the
    // later total can show that it added none.
    EXPECT_TRUE(wait_for([&] { return sound->tones == 10; }, 5000));
    // Twenty seconds later is still within the minute, so this loss is the second of a series: it
    // is counted and shown but not sounded.
    now += 20;
    put("offline", {{"name", "Bia"}, {"elapsed", 5100}});
    window->process_events();
    roster({member("Ana"), member("Bia", false)});
    PlayerCard* bia = window->rows().at("Bia");
    EXPECT_EQ(bia->losses_label()->text(), "Caiu 2 vezes em 1 min");
    EXPECT_FALSE(bia->losses_label()->isHidden());
    EXPECT_TRUE(window->rows().at("Ana")->losses_label()->isHidden());
    // The notice of the second loss waits behind the first ones.
    bool counted = false;
    // The notification shows one notice at a time, so the second loss is looked for among those
    // still waiting. Its count is a second line added to the message.
    for (const auto& notice : window->notification()->pending())
        if (notice.title == "Bia" && notice.message == "Sem sinal há 5100 ms\nCaiu 2 vezes em 1 min") counted = true;
    EXPECT_TRUE(counted);
    EXPECT_EQ(tones_after_a_while(), 10);

    // A minute after the member came back, the count goes away.
    put("reconnected", {{"name", "Bia"}});
    window->process_events();
    // The member returned at 5020 and the clock now stands at 5081, just past the sixty seconds.
    now += 61;
    roster({member("Ana"), member("Bia")});
    EXPECT_TRUE(bia->losses_label()->isHidden());
}

TEST_F(AlertControlTest, TheHandleAndTrayMenusMuteEveryAlertAndTheMuteSurvivesARestart) {
    QMenu* from_handle = submenu(window->handle_menu(), "Silenciar alertas");
    QMenu* from_tray = submenu(window->tray()->contextMenu(), "Silenciar alertas");
    ASSERT_NE(from_handle, nullptr);
    ASSERT_NE(from_tray, nullptr);
    // The tray's own entries keep their order, the new menu before "Sair".
    QStringList tray_entries;
    for (QAction* a : window->tray()->contextMenu()->actions())
        tray_entries << (a->menu() ? a->menu()->title() : a->text());
    EXPECT_EQ(tray_entries,
              (QStringList{"Abrir", "Verificar atualização", "Ícone e posição", "Silenciar alertas", "Sair"}));
    // Opening a menu sends this signal; sending it by hand brings the entries up to date without a
    // popup on the screen.
    emit from_tray->aboutToShow();
    EXPECT_FALSE(action_with_text(from_tray, "Reativar alertas")->isEnabled());
    EXPECT_FALSE(action_with_text(from_tray, "Reativar alertas")->isVisible());

    // Taken before the entry is triggered, so the saved end can only be level with or slightly
    // later than one hour from here; the tolerance of 2 seconds covers that and the cut to whole
    // seconds.
    const auto started = std::chrono::system_clock::now();
    action_with_text(from_tray, "Por 1 hora")->trigger();
    EXPECT_TRUE(window->handle()->alerts_muted());
    EXPECT_TRUE(window->handle()->toolTip().contains("\nAlertas silenciados até "));
    EXPECT_TRUE(window->tray()->toolTip().contains("Alertas silenciados até "));
    const auto saved = load_config_file(places().config_path).alerts_muted_until;
    // There are three states: no value at all means not muted, a value with an end means muted
    // until then, and a value without an end means muted until someone undoes it.
    ASSERT_TRUE(saved && saved->until);
    const auto expected = std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count() + 3600;
    EXPECT_NEAR(double(*saved->until), double(expected), 2.0);

    // Ana is not muted by name, so the silence comes from the master mute alone, and the notice is
    // still critical.
    put("offline", {{"name", "Ana"}, {"elapsed", 5000}});
    window->process_events();
    EXPECT_EQ(notice_kind(), "critical");
    EXPECT_EQ(tones_after_a_while(), 0);

    {
        // A restart reads the mute back and shows it at once.
        ClientSession restarted_session;
        // The second session starts from the same config file while the first window is still
        // open, so the two can be compared directly.
        auto restarted = test::window_on(restarted_session);
        restarted->timer()->stop();
        EXPECT_TRUE(restarted->handle()->alerts_muted());
        // The notes agree because the saved value is a point in time, not a remaining duration
        // that would start over.
        EXPECT_EQ(restarted->alert_mute_note(), window->alert_mute_note());
        restarted->real_close();
    }

    // The mute was set from the tray and is undone from the handle, which shows that both menus
    // act on one state.
    emit from_handle->aboutToShow();
    QAction* unmute = action_with_text(from_handle, "Reativar alertas");
    ASSERT_TRUE(unmute->isEnabled());
    EXPECT_TRUE(unmute->isVisible());
    EXPECT_EQ(from_handle->actions().at(0)->text(), window->alert_mute_note());
    unmute->trigger();
    EXPECT_FALSE(window->handle()->alerts_muted());
    EXPECT_FALSE(load_config_file(places().config_path).alerts_muted_until);

    action_with_text(from_handle, "Até reativar")->trigger();
    EXPECT_EQ(window->alert_mute_note(), "Alertas silenciados até reativar");
    // A default AlertMute has no end. It must still be stored as a value, since an absent one
    // means that alerts sound.
    EXPECT_EQ(load_config_file(places().config_path).alerts_muted_until, AlertMute{});
}

TEST_F(AlertControlTest, PartyHistoryListsTheSessionsAlertsNewestFirst) {
    QMenu* footer = window->footer_menu_button()->menu();
    QStringList entries;
    for (QAction* a : footer->actions()) entries << (a->menu() ? a->menu()->title() : a->text());
    // The empty text is the separator before the last entry.
    EXPECT_EQ(entries, (QStringList{"Abrir histórico", "Histórico da PT", "Verificar atualização", "Sair da conta",
                                    "Ícone e posição", "", "Sair do programa"}));

    put("offline", {{"name", "Bia"}, {"elapsed", 5000}});
    put("reconnected", {{"name", "Bia"}});
    window->process_events();
    // Lag is reported to the session directly, after the two messages have been processed, which
    // makes it the newest entry.
    window->session().handle_lagging("Ana", 320, window->session().now());
    action_with_text(footer, "Histórico da PT")->trigger();
    auto* dialog = qobject_cast<PartyHistoryDialog*>(window->party_history_dialog());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Histórico da PT");
    ASSERT_EQ(dialog->list()->count(), 3);
    EXPECT_TRUE(dialog->list()->item(0)->text().endsWith("  Ana — Conexão instável: média 320 ms"));
    EXPECT_TRUE(dialog->list()->item(1)->text().endsWith("  Bia reconectou."));
    EXPECT_TRUE(dialog->list()->item(2)->text().endsWith("  Bia — Sem sinal há 5000 ms"));
    // The clock time is not known in advance, so only its width is checked: eight characters and
    // two spaces before the name.
    EXPECT_EQ(dialog->list()->item(2)->text().size(), QString("00:00:00  Bia — Sem sinal há 5000 ms").size());
    dialog->close();
}

TEST(PartyHistoryLines, NewestFirstWithTimeMarksAndFlattenedMessages) {
    // The last field tells whether the alert sounded. Entries are stored oldest first, and the
    // lines come out reversed.
    std::deque<PartyHistoryEntry> history = {
        {0, "Bia", "Sem sinal há 5000 ms", "critical", true},
        {0, "", "Bia reconectou.", "info", false},
        {0, "Bia", "Sem sinal há 5100 ms\nCaiu 2 vezes em 1 min", "critical", false},
    };
    const QStringList lines = party_history_lines(history);
    ASSERT_EQ(lines.size(), 3);
    // The line break becomes " · " so that each entry stays on one line. The mark for a silent
    // alert appears on this critical entry but not on the info one below, though both have false;
    // that one also has no title and so no dash.
    EXPECT_TRUE(lines[0].endsWith("  Bia — Sem sinal há 5100 ms · Caiu 2 vezes em 1 min (sem som)"));
    EXPECT_TRUE(lines[1].endsWith("  Bia reconectou."));
    EXPECT_TRUE(lines[2].endsWith("  Bia — Sem sinal há 5000 ms"));
    EXPECT_TRUE(party_history_lines({}).isEmpty());
}

}  // namespace
}  // namespace wvl
