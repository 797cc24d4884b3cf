/*
 * A frameless, always-on-top button that shows the logo, runs the given toggle on a click and can
 * be dragged. LogoMotion supplies the blend between the two icons and asks for repaints; show,
 * hide and drag events tell it when the handle is visible or being moved. Painting uses that blend
 * when both icons loaded and otherwise falls back to ordinary button drawing, with the muted badge
 * on top in either case.
 */
#include "overlay/hud_handle.h"

#include <QGuiApplication>
#include <QPainter>
#include <QScreen>

#include <algorithm>

#include "overlay/alert_marks.h"
#include "overlay/brand_paint.h"
#include "overlay/logo_motion.h"
#include "overlay/screen_geometry.h"
#include "overlay/theme.h"
#include "overlay/window_drag.h"

namespace wvl {
namespace {

// Overrides the application-wide button rules in every state.
const char* const HANDLE_STYLE =
    "QPushButton, QPushButton:hover, QPushButton:pressed, QPushButton:focus "
    "{background:transparent;border:none;padding:0px;color:#e5c47e;font: bold 22px \"Segoe UI\";}";

QString base_tool_tip() {
    return QStringLiteral("Clique para abrir · Arraste para mover\nBotão direito: tamanho e posição");
}

// QIcon accepts any path; a missing or unreadable file must give a null icon.
// The artwork is kept at the largest handle ever drawn.
QIcon load_icon(const char* name) {
    const QPixmap pixmap = load_artwork(name, ICON_SIZES.back());
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

}  // namespace

// The size is set before the position because both ways of placing the handle depend on its width.
// _motion must exist before the drag connections that use it.
HudHandle::HudHandle(std::function<void()> toggle, int size, std::optional<QPoint> position) : QPushButton(nullptr) {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setFlat(true);
    setFocusPolicy(Qt::NoFocus);

    set_logo_size(size);

    _brand_icon = load_icon(LOGO_FILE);
    _compact_icon = load_icon(EMBLEM_FILE);

    _motion = new LogoMotion(this);
    connect(_motion, &LogoMotion::changed, this, qOverload<>(&QWidget::update));

    // The glyph stands in for a missing logo. If only the emblem is missing, the button draws the
    // logo as its plain icon.
    if (_brand_icon.isNull()) setText(QStringLiteral("◈"));
    else setIcon(_brand_icon);

    setAccessibleName(QStringLiteral("Abrir/recolher Warvel"));
    setToolTip(base_tool_tip());
    setStyleSheet(QString::fromUtf8(HANDLE_STYLE));

    // The callback is moved into the connection, which keeps it for the button's lifetime; an
    // empty one makes clicks do nothing.
    connect(this, &QPushButton::clicked, this, [toggle = std::move(toggle)] {
        if (toggle) toggle();
    });

    // Made before the main window's own connections, so the animation resumes
    // before the main window fits and saves the handle.
    _drag = new WindowDrag(this, {this});
    connect(_drag, &WindowDrag::started, _motion, [this] { _motion->set_dragging(true); });
    connect(_drag, &WindowDrag::finished, _motion, [this] { _motion->set_dragging(false); });

    if (position) {
        // A given position is fitted to a screen at once, as it may lie outside the present ones.
        move(*position);
        reposition();
    } else {
        reset_position();
    }
}

void HudHandle::set_animation_enabled(bool enabled) { _motion->set_enabled(enabled); }

void HudHandle::set_logo_size(int size) {
    setFixedSize(size, size);
    setIconSize(QSize(size, size));
}

// Top centre of the primary screen: a handle 100 wide on an area 1920 wide at x 0 goes to x 910, y
// 4. With no screen it stays where it is.
void HudHandle::reset_position() {
    QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary) return;
    QRect area = primary->availableGeometry();
    move(area.x() + half_down(area.width() - width()), area.y() + 4);
}

void HudHandle::reposition() {
    // The handle's centre decides which screen it belongs to. Only the fitted corner is used, so
    // the size doesn't change.
    QRect area = screen_area(geometry().center());
    if (area.isEmpty()) return;  // no screen reported right now
    move(fit_rect(geometry(), area).topLeft());
}

void HudHandle::set_alerts_muted(bool muted, const QString& note) {
    // The tip is compared apart from the muted state, because the note can change while muting
    // stays on. Only a change of state needs a repaint.
    const QString tip = muted && !note.isEmpty() ? base_tool_tip() + QLatin1Char('\n') + note : base_tool_tip();
    if (toolTip() != tip) setToolTip(tip);
    if (_alerts_muted == muted) return;
    _alerts_muted = muted;
    update();
}

void HudHandle::showEvent(QShowEvent* event) {
    QPushButton::showEvent(event);
    _motion->set_visible(true);
}

void HudHandle::hideEvent(QHideEvent* event) {
    // The motion is told before the base class handles the hide, the reverse of showEvent().
    _motion->set_visible(false);
    QPushButton::hideEvent(event);
}

void HudHandle::paintEvent(QPaintEvent* event) {
    if (_brand_icon.isNull() || _compact_icon.isNull()) {
        QPushButton::paintEvent(event);
    } else {
        // This painter ends with its block, since a widget can't have two active painters and the
        // badge opens its own.
        QPainter painter(this);
        paint_brand(painter, rect(), _brand_icon, _compact_icon, _motion->blend());
    }
    if (!_alerts_muted) return;
    // A round badge in the lower right corner, over the logo's rim.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // About a third of the width, but at least 22 px to stay legible: a 50 px handle gets 22, a
    // 100 px one 34. The extra pixel in the offset leaves room for the outline.
    const qreal d = std::max<qreal>(22, width() * 0.34);
    const QRectF badge(width() - d - 1, height() - d - 1, d, d);
    painter.setPen(QPen(QColor(COLORS["gold"]), 1.5));
    painter.setBrush(QColor(COLORS["background"]));
    painter.drawEllipse(badge);
    paint_muted_speaker(painter, badge.adjusted(d * 0.22, d * 0.25, -d * 0.2, -d * 0.25), QColor(COLORS["warning"]));
}

}  // namespace wvl
