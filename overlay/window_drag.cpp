/*
 * Lets a window be dragged by the widgets it watches while short clicks still reach them. The
 * event filter records the pointer and window position on a left press and compares later moves
 * with that press. Once the pointer has gone as far as the platform's drag distance, it consumes
 * moves and the release and reports positions by signal. The receiver does the actual moving.
 */
#include "overlay/window_drag.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMouseEvent>
#include <QWidget>

namespace wvl {
namespace {

void release_button(QWidget* surface) {
    if (auto* button = qobject_cast<QAbstractButton*>(surface)) button->setDown(false);
}

}  // namespace

WindowDrag::WindowDrag(QWidget* window, const QList<QWidget*>& surfaces) : QObject(window), _window(window) {
    for (QWidget* surface : surfaces) {
        surface->installEventFilter(this);
        surface->setCursor(Qt::OpenHandCursor);
    }
}

bool WindowDrag::eventFilter(QObject* watched, QEvent* event) {
    auto* surface = qobject_cast<QWidget*>(watched);
    if (!surface || !_window) return false;
    switch (event->type()) {
        // Qt delivers the second press of a double click as a double-click event.
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            return mouse->button() == Qt::LeftButton && on_press(mouse);
        }
        case QEvent::MouseMove: return on_move(surface, static_cast<QMouseEvent*>(event));
        case QEvent::MouseButtonRelease: {
            auto* mouse = static_cast<QMouseEvent*>(event);
            return mouse->button() == Qt::LeftButton && on_release(surface, mouse);
        }
        default: return false;
    }
}

bool WindowDrag::on_press(QMouseEvent* event) {
    _press = event->globalPosition().toPoint();
    _origin = _window->pos();
    _dragging = false;
    return false;  // the surface still sees the press (a button shows itself down)
}

bool WindowDrag::on_move(QWidget* surface, QMouseEvent* event) {
    if (!_press || !(event->buttons() & Qt::LeftButton)) return false;
    QPoint delta = event->globalPosition().toPoint() - *_press;
    if (!_dragging) {
        // Distance counts from the press, so small steps add up: with a threshold of 10, offsets
        // (3, 2) and (6, 3) pass through and (7, 3) starts the drag.
        if (delta.manhattanLength() < QApplication::startDragDistance()) return false;
        _dragging = true;
        emit started();
        surface->setCursor(Qt::ClosedHandCursor);
        // Drops the pressed look, so no click can follow the drag.
        release_button(surface);
    }
    // Measuring from the press keeps errors from adding up: origin (100, 50), press (400, 300) and
    // pointer (430, 290) give (130, 40).
    emit moved(_origin + delta);
    return true;
}

bool WindowDrag::on_release(QWidget* surface, QMouseEvent* event) {
    // Kept aside because the state is cleared before finished goes out, so a receiver already sees
    // dragging() as false.
    bool was_dragging = _dragging;
    if (was_dragging && _press) emit moved(_origin + (event->globalPosition().toPoint() - *_press));
    _press.reset();
    _dragging = false;
    surface->setCursor(Qt::OpenHandCursor);
    if (!was_dragging) return false;
    release_button(surface);
    emit finished();
    return true;  // a completed drag never clicks the button
}

}  // namespace wvl
