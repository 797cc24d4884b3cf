#pragma once

// Turns press, move and release on chosen widgets into moves of a window,
// without swallowing ordinary clicks.

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <optional>

class QMouseEvent;

namespace wvl {

class WindowDrag : public QObject {
    Q_OBJECT

public:
    // Watches every surface (the window itself may be one) and gives each the
    // open-hand cursor. Owned by the window.
    WindowDrag(QWidget* window, const QList<QWidget*>& surfaces);

    QWidget* window() const { return _window; }
    // Global position of the pending left press, rounded to whole pixels.
    std::optional<QPoint> press() const { return _press; }
    // The window's position at that press.
    QPoint origin() const { return _origin; }
    bool dragging() const { return _dragging; }

signals:
    void started();
    // The window's new top-left; the receiver moves the window.
    void moved(QPoint position);
    void finished();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool on_press(QMouseEvent* event);
    bool on_move(QWidget* surface, QMouseEvent* event);
    bool on_release(QWidget* surface, QMouseEvent* event);

    QPointer<QWidget> _window;
    std::optional<QPoint> _press;
    QPoint _origin;
    bool _dragging = false;
};

}  // namespace wvl
