/*
 * Feeds hand-made mouse events to widgets and checks what a window drag reports: the signals in
 * order, the window positions, the clicks that still get through and the cursor. The fixture's
 * press, move and release all go through one send function, and slots add each signal to a text
 * log that a test compares as a whole. Distances are written relative to the start-drag distance
 * read during setup. The last test uses its own window to show that several surfaces feed one
 * drag.
 */
#include "overlay/window_drag.h"

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wvl {
namespace {

// A top-level button dragged by its own filter, with every signal recorded in
// order and every click counted.
class DragFixture : public ::testing::Test {
protected:
    void SetUp() override {
        button.setFixedSize(96, 96);
        button.move(50, 60);
        drag = new WindowDrag(&button, {&button});
        QObject::connect(drag, &WindowDrag::started, [this] { log.push_back("started"); });
        QObject::connect(drag, &WindowDrag::moved, [this](QPoint p) {
            log.push_back("moved " + std::to_string(p.x()) + "," + std::to_string(p.y()));
        });
        QObject::connect(drag, &WindowDrag::finished, [this] { log.push_back("finished"); });
        QObject::connect(&button, &QPushButton::clicked, [this] { ++clicks; });
        threshold = QApplication::startDragDistance();
    }

    // Sends a mouse event at a global point; the local point is 10,10 past the
    // press so the button treats it as over itself.
    void send(QEvent::Type type, QPoint global, Qt::MouseButton pressed, Qt::MouseButtons held,
              QWidget* target = nullptr) {
        QWidget* to = target ? target : &button;
        // At the press the local point is 20,20. The remainder keeps the offset under 40, so a
        // move right or down stays within 20..59, inside the 96 pixel button, however far the
        // global point goes. A release 40 above the press gives -40 % 40 = 0, so y is 20 again.
        // Without this a missing click could just mean the pointer had left the button.
        QPointF local(20 + (global.x() - PRESS.x()) % 40, 20 + (global.y() - PRESS.y()) % 40);
        QMouseEvent event(type, local, local, QPointF(global), pressed, held, Qt::NoModifier);
        // sendEvent delivers before it returns, so the log and click count are already complete on
        // the caller's next line.
        QApplication::sendEvent(to, &event);
    }
    void press(QPoint at, QWidget* to = nullptr) {
        send(QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, to);
    }
    void move(QPoint at, QWidget* to = nullptr) { send(QEvent::MouseMove, at, Qt::NoButton, Qt::LeftButton, to); }
    void release(QPoint at, QWidget* to = nullptr) {
        send(QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, to);
    }

    static constexpr QPoint PRESS{400, 300};
    QPushButton button;
    WindowDrag* drag = nullptr;
    std::vector<std::string> log;
    int clicks = 0;
    int threshold = 0;
};

using Log = std::vector<std::string>;

TEST_F(DragFixture, SurfaceGetsTheOpenHandCursor) {
    EXPECT_EQ(button.cursor().shape(), Qt::OpenHandCursor);
    EXPECT_EQ(drag->window(), &button);
    EXPECT_FALSE(drag->press().has_value());
}

TEST_F(DragFixture, MoveBelowTheThresholdStillClicks) {
    press(PRESS);
    EXPECT_EQ(drag->press(), PRESS);
    EXPECT_EQ(drag->origin(), QPoint(50, 60));
    EXPECT_TRUE(button.isDown());
    // One pixel short of the threshold, the press and release must still reach the button as a
    // plain click.
    move(PRESS + QPoint(threshold - 1, 0));
    release(PRESS + QPoint(threshold - 1, 0));
    EXPECT_EQ(log, Log{});
    EXPECT_EQ(clicks, 1);
    EXPECT_FALSE(drag->press().has_value());
}

TEST_F(DragFixture, MoveAtTheThresholdDragsAndNeverClicks) {
    press(PRESS);
    move(PRESS + QPoint(0, -3));
    EXPECT_FALSE(drag->dragging());
    move(PRESS + QPoint(threshold, 0));
    EXPECT_TRUE(drag->dragging());
    // The button is let go as soon as the drag starts, so the later release has no press left to
    // turn into a click.
    EXPECT_FALSE(button.isDown());
    EXPECT_EQ(button.cursor().shape(), Qt::ClosedHandCursor);
    move(PRESS + QPoint(threshold + 5, 2));
    release(PRESS + QPoint(threshold + 7, -40));
    // Each position is the window's origin 50,60 plus the pointer's travel since the press. With a
    // threshold of 10 the log reads 60,60, then 65,62, then 67,20. The release moves the window
    // one last time before finished is sent.
    const std::string x = std::to_string(50 + threshold);
    EXPECT_EQ(log, (Log{"started", "moved " + x + ",60", "moved " + std::to_string(55 + threshold) + ",62",
                        "moved " + std::to_string(57 + threshold) + ",20", "finished"}));
    EXPECT_EQ(clicks, 0);
    EXPECT_FALSE(drag->dragging());
    EXPECT_FALSE(button.isDown());
    EXPECT_EQ(button.cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(DragFixture, DiagonalMoveCountsBothAxes) {
    const int saved = QApplication::startDragDistance();
    QApplication::setStartDragDistance(4);
    press(PRESS);
    // Travel is the sum of both axes, counted from the press: 2 + 1 = 3 stays under 4, while 2 + 2
    // = 4 starts the drag, though the straight line is only about 2.8.
    move(PRESS + QPoint(2, 1));
    EXPECT_FALSE(drag->dragging());
    move(PRESS + QPoint(2, 2));
    EXPECT_TRUE(drag->dragging());
    // The distance belongs to the whole application, so it is put back for the tests that run
    // later in this process.
    QApplication::setStartDragDistance(saved);
}

TEST_F(DragFixture, ReleaseWithoutPressOnlyResets) {
    release(PRESS);
    EXPECT_EQ(log, Log{});
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button.cursor().shape(), Qt::OpenHandCursor);
}

TEST_F(DragFixture, MovesWithoutTheLeftButtonAndOtherButtonsPassUntouched) {
    press(PRESS);
    send(QEvent::MouseButtonPress, PRESS + QPoint(1, 1), Qt::RightButton, Qt::LeftButton | Qt::RightButton);
    EXPECT_EQ(drag->press(), PRESS);  // a right press leaves the pending left press alone
    // Three times the threshold, but with only the right button held: distance alone must not
    // start a drag.
    send(QEvent::MouseMove, PRESS + QPoint(threshold * 3, 0), Qt::NoButton, Qt::RightButton);
    EXPECT_FALSE(drag->dragging());
    move(PRESS + QPoint(threshold * 3, 0));
    EXPECT_TRUE(drag->dragging());
    send(QEvent::MouseButtonRelease, PRESS, Qt::RightButton, Qt::LeftButton);
    EXPECT_TRUE(drag->dragging());  // only the left release ends the drag
}

TEST_F(DragFixture, SecondPressOfADoubleClickCanStartADrag) {
    press(PRESS);
    release(PRESS);
    // Qt sends a double-click event in place of the second press, so the drag has to accept it as
    // a press too.
    send(QEvent::MouseButtonDblClick, PRESS, Qt::LeftButton, Qt::LeftButton);
    move(PRESS + QPoint(threshold, 0));
    release(PRESS + QPoint(threshold, 0));
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(log.front(), "started");
    EXPECT_EQ(log.back(), "finished");
}

TEST(WindowDragSurfaces, SurfacesOfOneWindowShareOneDrag) {
    QWidget window;
    window.move(-1000, -20);
    auto* header = new QLabel(QStringLiteral("Warvel"), &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(header);
    WindowDrag drag(&window, {&window, header});
    std::vector<QPoint> moves;
    QObject::connect(&drag, &WindowDrag::moved, [&](QPoint p) { moves.push_back(p); });
    EXPECT_EQ(header->cursor().shape(), Qt::OpenHandCursor);
    EXPECT_EQ(window.cursor().shape(), Qt::OpenHandCursor);

    auto send = [](QWidget* to, QEvent::Type type, QPoint global, Qt::MouseButton b, Qt::MouseButtons held) {
        QMouseEvent event(type, QPointF(5, 5), QPointF(5, 5), QPointF(global), b, held, Qt::NoModifier);
        QApplication::sendEvent(to, &event);
    };
    const int d = QApplication::startDragDistance();
    // Press, move and release land on different widgets on purpose: the pending press belongs to
    // the drag, not to the surface that received it.
    send(header, QEvent::MouseButtonPress, {10, 10}, Qt::LeftButton, Qt::LeftButton);
    send(&window, QEvent::MouseMove, {10 - d, 10}, Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(drag.dragging());
    send(header, QEvent::MouseButtonRelease, {10 - d - 1, 15}, Qt::LeftButton, Qt::NoButton);
    // The origin is negative, as on a screen left of the main one. With d = 10 the travel is -10,0
    // and then -11,5, giving -1010,-20 and -1011,-15.
    EXPECT_EQ(moves, (std::vector<QPoint>{{-1000 - d, -20}, {-1000 - d - 1, -15}}));
    EXPECT_FALSE(drag.dragging());
}

}  // namespace
}  // namespace wvl
