/*
 * Checks the queue, placement and looks of DropNotification, which takes each notice through
 * entering, resting and leaving before the next one enters. Tests move it along by hand:
 * finish_group ends the running animation, and dismiss stands in for the rest timer, so nothing
 * waits in real time. The toast asks a callback for the screen area, which lets a test change the
 * screen between notices.
 */
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include "overlay/drop_notification.h"

namespace wvl {
namespace {

class NotificationTest : public ::testing::Test {
protected:
    // Declared before the toast, whose callback reads it at each call: it exists first, is
    // destroyed last, and a new value counts from the next query.
    QRect area{100, 50, 1200, 800};
    DropNotification toast{[this] { return area; }};

    void finish_group() { toast.animation()->setCurrentTime(toast.animation()->totalDuration()); }
};

TEST_F(NotificationTest, QueuedNoticesRunOneAfterAnother) {
    toast.enqueue("A", "um");
    toast.enqueue("B", "dois", "warning");
    toast.enqueue("C", "três", "critical");
    EXPECT_TRUE(toast.active());
    EXPECT_EQ(toast.title_label()->text(), "A");
    // The notice on show is not pending: three queued, one shown, two left.
    EXPECT_EQ(toast.pending().size(), 2u);

    finish_group();  // entering -> resting
    EXPECT_TRUE(toast.rest_timer()->isActive());
    EXPECT_EQ(toast.rest_timer()->interval(), 4500);
    // Stopped so that its timeout cannot dismiss a second time after the call below.
    toast.rest_timer()->stop();
    toast.dismiss();  // resting -> leaving
    EXPECT_TRUE(toast.hiding());
    toast.enqueue("D", "quatro");  // waits while the current one leaves
    finish_group();                // leaving -> next notice entering
    EXPECT_EQ(toast.title_label()->text(), "B");
    EXPECT_EQ(toast.symbol_label()->text(), "!");
    // B, C and D were waiting; B has moved on to the screen.
    EXPECT_EQ(toast.pending().size(), 2u);
    EXPECT_FALSE(toast.hiding());
}

TEST_F(NotificationTest, PlacementAndSize) {
    toast.enqueue("Warvel", "Curto.");
    EXPECT_EQ(toast.width(), 420);
    const QRect resting = toast.animation()->animationAt(0)->property("endValue").toRect();
    // Works out to x = 100 + 390 = 490 and y = 98; the hidden rectangle lies 18 higher, at y = 80.
    EXPECT_EQ(resting, QRect(100 + (1200 - 420) / 2, 50 + 48, 420, 118));
    EXPECT_EQ(toast.hidden_rect(), resting.translated(0, -18));
    toast.clear();

    area = QRect(0, 0, 400, 800);
    toast.enqueue("Warvel", "Curto.");
    // A narrow area leaves 20 free: 400 gives 380, and 440 is the first width that allows the full
    // 420.
    EXPECT_EQ(toast.width(), 380);
    toast.clear();

    area = QRect(0, 0, 440, 800);
    toast.enqueue("Warvel", QString("Uma mensagem longa que quebra em várias linhas. ").repeated(8));
    EXPECT_EQ(toast.width(), 420);
    EXPECT_GT(toast.animation()->animationAt(0)->property("endValue").toRect().height(), 118);
}

TEST_F(NotificationTest, ClearStopsEverythingAndTheNextStartsAtOnce) {
    toast.enqueue("A", "um");
    toast.enqueue("B", "dois");
    toast.clear();
    EXPECT_FALSE(toast.active());
    EXPECT_TRUE(toast.pending().empty());
    EXPECT_FALSE(toast.isVisible());
    EXPECT_FALSE(toast.rest_timer()->isActive());
    // Must show C at once, neither resuming B nor waiting for the animation that clear cut short.
    toast.enqueue("C", "três");
    EXPECT_TRUE(toast.active());
    EXPECT_TRUE(toast.isVisible());
    EXPECT_EQ(toast.title_label()->text(), "C");
}

TEST_F(NotificationTest, TakesNoInputAndNoFocus) {
    // Clicks go to what lies below, such as the panel's header.
    const Qt::WindowFlags flags = toast.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(toast.testAttribute(Qt::WA_ShowWithoutActivating));
}

TEST_F(NotificationTest, KindsAndPlainText) {
    // An unknown kind falls back to the info look, and markup in a name stays literal text.
    toast.enqueue("<b>Ana</b>", "x", "something-else");
    EXPECT_EQ(toast.symbol_label()->text(), "i");
    EXPECT_TRUE(toast.symbol_label()->styleSheet().contains("#a7edb7"));
    EXPECT_EQ(toast.title_label()->textFormat(), Qt::PlainText);
    EXPECT_EQ(toast.title_label()->text(), "<b>Ana</b>");
    toast.clear();
    toast.enqueue("Ana", "x", "critical");
    EXPECT_TRUE(toast.symbol_label()->styleSheet().contains("#f0948a"));
    EXPECT_TRUE(toast.symbol_label()->styleSheet().contains("#3a2420"));
}

}  // namespace
}  // namespace wvl
