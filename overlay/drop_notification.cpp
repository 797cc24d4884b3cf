/*
 * Shows notices one at a time in a frameless window that takes no input. enqueue() adds to a queue
 * and starts it when idle. _next() takes the front notice, lays the card out and starts the
 * entrance; _finished() then starts the rest timer, whose timeout calls dismiss() for the exit.
 * Both movements share one animation group, so _hiding tells _finished() which of them ended, and
 * after an exit it calls _next() again. _active stays true from the first notice until the queue
 * runs dry or clear() is called.
 */
#include "overlay/drop_notification.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

#include "overlay/screen_geometry.h"
#include "overlay/theme.h"

namespace wvl {

namespace {

// colour_key is looked up in COLORS for the symbol's text, while tint goes into the style sheet as
// it stands, as the disc behind it.
struct KindLook {
    const char* colour_key;
    const char* tint;
    const char* symbol;
};

KindLook look_of(const QString& kind) {
    if (kind == QLatin1String("critical")) return {"critical", "#3a2420", "!"};
    if (kind == QLatin1String("warning")) return {"warning", "#343023", "!"};
    return {"green", "#213c29", "i"};  // "info" and any unknown kind
}

}  // namespace

// Labels, animations and timer are built once and refilled for each notice. They are children of
// this window, which frees them.
DropNotification::DropNotification(AreaProvider area_provider) : _area_provider(std::move(area_provider)) {
    // Input passes through to what lies below: a notice takes no clicks of its
    // own and must not block the panel's header for its 5 s on screen.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    _card = new QFrame(this);
    _card->setObjectName(QStringLiteral("toastCard"));
    outer->addWidget(_card);

    auto* row = new QHBoxLayout(_card);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(14);
    _symbol = new QLabel(QStringLiteral("!"), _card);
    _symbol->setAlignment(Qt::AlignCenter);
    // A fixed 36 px square with the 18 px radius set in _next() gives a round disc; long text
    // beside it can't stretch it.
    _symbol->setFixedSize(36, 36);
    row->addWidget(_symbol, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(5);
    _caption = new QLabel(QStringLiteral("WARVEL"), _card);
    _caption->setStyleSheet(
        QStringLiteral("font-family:'Cinzel';color:%1;font-size:10px;font-weight:600;").arg(COLORS["gold"]));
    _title = new QLabel(_card);
    _message = new QLabel(_card);
    for (QLabel* label : {_title, _message}) {
        label->setTextFormat(Qt::PlainText);  // a player's name is shown as typed, markup included
        label->setWordWrap(true);
    }
    _message->setStyleSheet(QStringLiteral("color:%1;font-size:12px;").arg(COLORS["muted"]));
    column->addWidget(_caption);
    column->addWidget(_title);
    column->addWidget(_message);
    row->addLayout(column, 1);

    _animation = new QParallelAnimationGroup(this);
    _slide = new QPropertyAnimation(this, "geometry", _animation);
    _fade = new QPropertyAnimation(this, "windowOpacity", _animation);
    _animation->addAnimation(_slide);
    _animation->addAnimation(_fade);
    connect(_animation, &QAbstractAnimation::finished, this, &DropNotification::_finished);
    // A translucent window takes a new opacity with its next paint on some
    // systems (Wine applies it only then), so every step of the fade repaints.
    connect(_fade, &QVariantAnimation::valueChanged, this, [this] { update(); });

    _timer = new QTimer(this);
    _timer->setSingleShot(true);
    connect(_timer, &QTimer::timeout, this, &DropNotification::dismiss);
}

// Asked again for each notice, so a changed area takes effect from the next card on.
QRect DropNotification::area() const {
    if (_area_provider) return _area_provider();
    QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->availableGeometry() : QRect();
}

void DropNotification::enqueue(const QString& title, const QString& message, const QString& kind) {
    _pending.push_back({title, message, kind});
    // While a notice is up, the new one only waits; _finished() reaches it after the current exit.
    if (!_active) _next();
}

void DropNotification::_next() {
    // Going inactive here lets the next enqueue() start the cycle again.
    if (_pending.empty()) {
        _active = false;
        return;
    }
    _active = true;
    _hiding = false;
    Notice notice = std::move(_pending.front());
    _pending.pop_front();

    KindLook look = look_of(notice.kind);
    setStyleSheet(TOAST_STYLE);
    _symbol->setText(QString::fromLatin1(look.symbol));
    _symbol->setStyleSheet(QStringLiteral("background:%1;color:%2;border-radius:18px;font-size:21px;font-weight:700;")
                               .arg(QLatin1String(look.tint), COLORS[look.colour_key]));
    _title->setStyleSheet(QStringLiteral("font-size:15px;font-weight:600;color:%1;").arg(COLORS["text"]));
    _title->setText(notice.title);
    _message->setText(notice.message);

    const QRect screen = area();
    const int width = std::min(420, screen.width() - 20);
    // Texts, styles and width are set before the height is measured, since wrapping and font sizes
    // decide it.
    setFixedWidth(width);
    // Long texts make the card taller, never narrower.
    const int height = std::max(118, layout()->totalHeightForWidth(width));
    // Centred, 48 px below the area's top: in an area 1920 wide starting at x 0, the card is 420
    // wide and starts at 750. The entrance begins 18 px higher.
    const QRect resting(screen.x() + half_down(screen.width() - width), screen.y() + 48, width, height);
    _hidden_rect = resting.translated(0, -18);

    // Placed at the start position and fully transparent before show(), so the card doesn't flash
    // at its resting place.
    setGeometry(_hidden_rect);
    setWindowOpacity(0.0);
    show();

    _slide->setDuration(480);
    _slide->setEasingCurve(QEasingCurve::OutCubic);
    _slide->setStartValue(_hidden_rect);
    _slide->setEndValue(resting);
    _fade->setDuration(380);
    _fade->setEasingCurve(QEasingCurve::InOutSine);
    _fade->setStartValue(0.0);
    _fade->setEndValue(1.0);
    // The group finishes with its longer part, so the rest begins after the 480 ms slide, not the
    // 380 ms fade.
    _animation->start();
}

void DropNotification::_finished() {
    if (_hiding) {
        hide();
        _next();
    } else {
        _timer->start(4500);
    }
}

// Works during the entrance as well as the rest. A second call while the card is leaving does
// nothing, so the exit isn't restarted.
void DropNotification::dismiss() {
    if (!_active || _hiding) return;
    _timer->stop();
    // Stopping a group before its end doesn't emit finished(), so _finished() runs only once the
    // exit is over.
    _animation->stop();
    _hiding = true;
    const QRect current = geometry();
    _slide->setDuration(280);
    _slide->setEasingCurve(QEasingCurve::InOutSine);
    // Starts from the present place and opacity, so a card dismissed halfway through its entrance
    // leaves without a jump.
    _slide->setStartValue(current);
    _slide->setEndValue(current.translated(0, -12));
    _fade->setDuration(280);
    _fade->setEasingCurve(QEasingCurve::InOutSine);
    _fade->setStartValue(windowOpacity());
    _fade->setEndValue(0.0);
    _animation->start();
}

// The timer and animation stop first, so neither can later bring on _next() or a dismissal for the
// notice just removed.
void DropNotification::clear() {
    _timer->stop();
    _animation->stop();
    _pending.clear();
    _active = false;
    hide();
}

}  // namespace wvl
