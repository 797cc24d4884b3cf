/*
 * Drives the main window's sliding panel and its handle by calling the window directly, and checks
 * the geometry that results. A slide is started by expand_panel or collapse_panel, then
 * finish_animation jumps it to its end, so a test can look at the window before, during and after
 * a slide without waiting. Drags are a move followed by a finish call, and their outcome is
 * compared with the layout read back from the config file, which is what a restarted window starts
 * from. The last tests cover menus that must not write while opening, and an exit with a network
 * thread that does not stop.
 */
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "link/network_thread.h"
#include "overlay/screen_geometry.h"
#include "overlay/window_drag.h"
#include "window_fixture.h"

namespace wvl {
namespace {

using test::WindowTest;

// The four stages of a slide, as state_of works them out from the window; the window itself is not
// asked for such a value.
enum class Panel { collapsed, opening, open, closing };

// The expanded flag changes as soon as a slide is asked for, so it gives the direction and not the
// outcome. For a window that is not expanded, visibility decides instead of the animation: it is
// hidden only when the closing slide ends, so "not expanded but still visible" means closing.
Panel state_of(MainWindow& w) {
    const bool running = w.panel_animation()->state() == QAbstractAnimation::Running;
    if (w.expanded()) return running ? Panel::opening : Panel::open;
    return w.isVisible() ? Panel::closing : Panel::collapsed;
}

// A Qt animation stops by itself and emits finished() when its time reaches the duration while
// running forward, so whatever the window does at the end of a slide happens inside this call. The
// tests use it for both directions, which works because closing, too, runs the animation forward
// in time; one run backward would end at time 0 instead.
void finish_animation(MainWindow& w) {
    w.panel_animation()->setCurrentTime(w.panel_animation()->duration());  // runs to its natural end
}

// One window walks through the whole table, each step starting from the state the previous one
// left, so the order of the steps matters.
TEST_F(WindowTest, SlideStateTable) {
    ASSERT_EQ(state_of(*window), Panel::collapsed);
    EXPECT_TRUE(window->handle()->isVisible());

    window->expand_panel();
    EXPECT_EQ(state_of(*window), Panel::opening);
    EXPECT_FALSE(window->handle()->isVisible());  // vanishes as the slide starts

    // Neither slide is finished here: each call arrives while the other's animation is still
    // running and must turn it round, not be ignored or wait for it.
    window->collapse_panel();  // reverses from where it is
    EXPECT_EQ(state_of(*window), Panel::closing);
    window->expand_panel();
    EXPECT_EQ(state_of(*window), Panel::opening);
    finish_animation(*window);
    EXPECT_EQ(state_of(*window), Panel::open);
    EXPECT_EQ(window->geometry(), window->panel_rect());

    window->expand_panel();  // already open: unchanged
    EXPECT_EQ(state_of(*window), Panel::open);

    window->collapse_panel();
    EXPECT_EQ(state_of(*window), Panel::closing);
    EXPECT_FALSE(window->handle()->isVisible());  // back only when the slide ends
    finish_animation(*window);
    EXPECT_EQ(state_of(*window), Panel::collapsed);
    EXPECT_TRUE(window->handle()->isVisible());

    window->collapse_panel();  // collapsed stays collapsed
    EXPECT_EQ(state_of(*window), Panel::collapsed);
}

// The expected height is a sum of parts, capped at 20 pixels less than the usable area so that the
// test also holds on a small screen. The form and the account line are hidden first, because each
// adds its own share when shown.
TEST_F(WindowTest, PanelHeightFollowsWhatIsShown) {
    window->settings_frame()->hide();
    window->account_label()->hide();
    const int bar = window->party_bar()->sizeHint().height();
    const QRect area = window->hud_area();
    EXPECT_EQ(window->panel_rect().height(), std::min(225 + bar + 92, area.height() - 20));
    EXPECT_EQ(window->panel_rect().width(), std::min(460, area.width() - 20));

    // The party comes before the second measurement because the bar may ask for another height
    // once it has one; bar_now is therefore read again rather than reusing bar.
    window->session().receive_party(
        PartyDetails{"0123456789abcdef0123456789abcdef", "ABCD2345", "W", "H", 5}.to_json());
    window->render_roster(Json::array({Json{{"name", "A"}}, Json{{"name", "B"}}, Json{{"name", "C"}}}));
    // Opening one row's details makes the three rows unequal: A counts 112 and B and C 76 each,
    // 264 in all, in place of the 92 counted for an empty roster.
    window->rows().at("A")->toggle_details();
    const int bar_now = window->party_bar()->sizeHint().height();
    EXPECT_EQ(window->panel_rect().height(), std::min(225 + bar_now + 112 + 76 + 76, area.height() - 20));

    window->account_label()->show();
    window->settings_frame()->show();
    // The form never counts for less than 220, even if it asks for less; the account line shown
    // with it adds a fixed 34.
    const int form = std::max(220, window->settings_frame()->sizeHint().height());
    EXPECT_EQ(window->panel_rect().height(), std::min(225 + bar_now + 112 + 76 + 76 + form + 34, area.height() - 20));
}

// The sign-in form's help text wraps: its height is the one at the width the
// open panel gives it, not at whatever width the collapsed window had.
TEST_F(WindowTest, PanelHeightIsTakenAtTheOpenPanelsWidth) {
    window->account_label()->hide();
    window->settings_frame()->show();
    // A help text long enough to wrap into more lines in a narrower frame
    // (Windows' font metrics do so with the real one).
    auto* help = window->findChild<QLabel*>(QStringLiteral("accountHelp"));
    ASSERT_NE(help, nullptr);
    help->setText(QString(QStringLiteral("Ainda não tem conta? Crie a sua no site do Warvel. ")).repeated(4));
    window->resize(420, 300);  // as the window starts, before its first slide
    QFrame* frame = window->settings_frame();
    // Qt lays widgets out lazily. Without activating the layout, the frame could still have the
    // width it had before the resize, and start_form would be measured at the wrong one.
    window->centralWidget()->layout()->activate();
    const int start_form = std::max(220, frame->heightForWidth(frame->width()));

    // Taken while the window is still 420 wide: this is the prediction under test, and the real
    // width is known only after the slide.
    const QRect target = window->panel_rect();
    window->expand_panel();
    finish_animation(*window);
    ASSERT_EQ(window->width(), target.width());
    window->centralWidget()->layout()->activate();
    const int form = std::max(220, frame->heightForWidth(frame->width()));
    // If the text wrapped to the same height at both widths, the last check would pass even for a
    // panel measured at the collapsed width. The test fails here rather than prove nothing.
    ASSERT_NE(form, start_form) << "the case cannot tell the two widths apart";
    const int bar = window->party_bar()->sizeHint().height();
    EXPECT_EQ(target.height(), std::min(225 + bar + 92 + form, window->hud_area().height() - 20));
}

// While the panel is collapsed a refresh must leave the window's geometry as it is, even if the
// content would now ask for another size.
TEST_F(WindowTest, RefreshSizeWaitsWhileCollapsed) {
    const QRect before = window->geometry();
    window->refresh_size();
    EXPECT_EQ(window->geometry(), before);
}

// Moving the handle makes the panel follow it again, so a position the user gave the panel earlier
// is forgotten during the move, before the drag is finished. The layout is then read from the file
// to show that it was saved and not only held in memory.
TEST_F(WindowTest, HandleDragClearsThePlacedPanelAndSaves) {
    window->set_panel_position(QPoint(300, 300));
    window->move_handle(QPoint(200, 150));
    EXPECT_FALSE(window->panel_position());
    window->finish_handle_drag();
    const HudLayout saved = load_config_file(places().config_path).hud_layout;
    EXPECT_EQ(saved.icon_position, (Point{200, 150}));
    EXPECT_FALSE(saved.panel_position);
    EXPECT_EQ(saved.icon_size, 96);
}

TEST_F(WindowTest, PanelDropIsFittedAndSaved) {
    window->expand_panel();
    finish_animation(*window);
    const QRect area = window->hud_area();
    // Only about 50 pixels of the panel stay inside the right edge, so the drop has to pull it
    // back by most of its width.
    window->move_panel(QPoint(area.right() - 50, area.y() + 40));  // half off the screen
    window->finish_panel_drag();
    EXPECT_TRUE(area.contains(window->geometry()));
    ASSERT_TRUE(window->panel_position());
    EXPECT_EQ(*window->panel_position(), window->pos());
    const HudLayout saved = load_config_file(places().config_path).hud_layout;
    EXPECT_EQ(saved.panel_position, (Point{window->x(), window->y()}));
    // The hidden handle waits at the top centre of the panel.
    EXPECT_EQ(window->handle()->y(), window->y());
    // The handle is centred by the difference of the widths: for a panel of 460 and a handle of 96
    // it stands (460 - 96) / 2 = 182 pixels from the panel's left edge.
    EXPECT_EQ(window->handle()->x(), window->x() + half_down(window->width() - window->handle()->width()));
    const QRect placed = window->geometry();
    // A panel the user has placed keeps its place on a refresh; it must not jump back to the
    // handle.
    window->refresh_size();
    EXPECT_EQ(window->geometry(), placed);
}

// Resizing keeps the centre and not the corner. A 96-pixel handle at (400, 300) has its centre at
// (447, 347) in Qt's whole-number arithmetic, so at 128 pixels its corner goes to (383, 283), 64
// less each way.
TEST_F(WindowTest, SizeMenuGrowsAroundTheCentre) {
    window->handle()->move(400, 300);
    const QPoint centre = window->handle()->geometry().center();
    window->set_icon_size(128);
    EXPECT_EQ(window->handle()->width(), 128);
    EXPECT_EQ(window->handle()->pos(), centre - QPoint(64, 64));
    EXPECT_EQ(load_config_file(places().config_path).hud_layout.icon_size, 128);
}

// The two positions are saved differently: the panel's becomes empty, while the handle's is
// written out as a real point, 4 pixels below the top of the screen's usable area.
TEST_F(WindowTest, BackToTopDropsThePlacedPanel) {
    window->set_panel_position(QPoint(500, 400));
    window->handle()->move(10, 500);
    window->reset_hud_position();
    EXPECT_FALSE(window->panel_position());
    const HudLayout saved = load_config_file(places().config_path).hud_layout;
    EXPECT_FALSE(saved.panel_position);
    ASSERT_TRUE(saved.icon_position);
    EXPECT_EQ(saved.icon_position->y, window->handle()->screen()->availableGeometry().y() + 4);
}

TEST_F(WindowTest, ARestartPutsTheHandleAndThePanelBackWhereTheyWereLeft) {
    window->set_icon_size(128);
    window->expand_panel();
    finish_animation(*window);
    window->move_panel(window->hud_area().topLeft() + QPoint(40, 30));
    window->finish_panel_drag();
    // Read after the drop, not before, since dropping the panel also moves the hidden handle to
    // the panel's top centre.
    const QPoint handle_at = window->handle()->pos();
    ASSERT_TRUE(window->panel_position());
    const QPoint panel_at = *window->panel_position();

    // A second session and window stand in for the next start of the program. They share only the
    // config file with the first pair, so whatever matches below has been through it.
    ClientSession restarted_session;
    auto restarted = test::window_on(restarted_session);
    restarted->timer()->stop();
    EXPECT_EQ(restarted->handle()->width(), 128);
    EXPECT_EQ(restarted->handle()->pos(), handle_at);
    EXPECT_EQ(restarted->panel_position(), panel_at);
    restarted->expand_panel();
    finish_animation(*restarted);
    EXPECT_EQ(restarted->pos(), panel_at);
    restarted->real_close();
}

TEST_F(WindowTest, RepositionPullsTheHandleBackOnScreen) {
    window->handle()->move(-5000, -5000);
    window->reposition();
    EXPECT_TRUE(window->handle()->screen()->availableGeometry().contains(window->handle()->geometry()));
}

// Both menus are built before the preference changes. What they show must therefore be read when
// they are about to open, not when they are created.
TEST_F(WindowTest, MenusShowTheCurrentStateAndWriteNothing) {
    QMenu* other = window->create_hud_menu(window.get());
    window->set_logo_animation(false);
    // With the file gone, a write of any kind while the menu opens would show as the file existing
    // again. It is removed after set_logo_animation, so that call cannot leave one behind.
    std::filesystem::remove(places().config_path);
    emit window->handle_menu()->aboutToShow();
    QAction* animate = window->handle_menu()->actions().at(0);
    EXPECT_FALSE(animate->isChecked());
    EXPECT_FALSE(std::filesystem::exists(places().config_path));
    animate->setChecked(true);  // a user toggle writes the preference
    EXPECT_EQ(load_config_file(places().config_path).animate_logo, true);
    emit other->aboutToShow();
    EXPECT_TRUE(other->actions().at(0)->isChecked());
}

// The network thread is held inside its configuration read until release is set, so a close that
// waited for it without a limit would never return.
TEST_F(WindowTest, ExitEndsWithinTheBoundWhenTheNetworkThreadHangs) {
    // Replace the link by one whose configuration read never returns.
    std::atomic<bool> release{false};
    window->session().replace_network(
        std::make_unique<NetworkThread>(window->session().events(),
                                        [&] {
                                            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                            return link_settings(window->session().config().get_config());
                                        }),
        window->network_stop_bound());
    window->session().network()->start();
    // Gives the new thread time to get into the blocked read before the window is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    window->set_network_stop_bound(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    window->real_close();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(window->quitting());
    // The bound is 300 ms; five seconds leave room for a slow machine and still tell a bounded
    // wait from an endless one.
    EXPECT_LT(waited, std::chrono::seconds(5));
    EXPECT_FALSE(window->network_finished());
    // The thread's callback holds references to release and to the window. It must be let go and
    // waited for before the test returns, or it would read a local variable that no longer exists.
    release = true;
    window->session().network()->wait_for(std::chrono::seconds(10));
}

}  // namespace
}  // namespace wvl
