#pragma once

// The client's one notification window: a card that drops in from the top of
// the screen, rests 4.5 s and slides away, then shows the next waiting notice.

#include <QFrame>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>

class QLabel;

namespace wvl {

class DropNotification : public QWidget {
    Q_OBJECT
public:
    using AreaProvider = std::function<QRect()>;

    struct Notice {
        QString title;
        QString message;
        QString kind;
    };

    // Without a provider, notices use the primary screen's available area.
    explicit DropNotification(AreaProvider area_provider = {});

    void enqueue(const QString& title, const QString& message, const QString& kind = QStringLiteral("info"));
    // Drops the waiting notices and takes the current one off the screen at once.
    void clear();
    void dismiss();

    bool active() const { return _active; }
    bool hiding() const { return _hiding; }
    const std::deque<Notice>& pending() const { return _pending; }
    QFrame* card() const { return _card; }
    QLabel* symbol_label() const { return _symbol; }
    QLabel* title_label() const { return _title; }
    QLabel* message_label() const { return _message; }
    QTimer* rest_timer() const { return _timer; }
    QParallelAnimationGroup* animation() const { return _animation; }
    QRect hidden_rect() const { return _hidden_rect; }

private:
    void _next();
    void _finished();
    QRect area() const;

    AreaProvider _area_provider;
    std::deque<Notice> _pending;
    bool _active = false;
    bool _hiding = false;
    QFrame* _card;
    QLabel* _symbol;
    QLabel* _caption;
    QLabel* _title;
    QLabel* _message;
    QParallelAnimationGroup* _animation;
    QPropertyAnimation* _slide;
    QPropertyAnimation* _fade;
    QTimer* _timer;
    QRect _hidden_rect;
};

}  // namespace wvl
