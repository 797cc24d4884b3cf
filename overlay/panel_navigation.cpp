/*
 * Switches the overlay between two states, handle shown or panel out, and keeps both placed on the
 * screens. A slide animates the panel's geometry, and its finished signal ends a collapse by
 * swapping the panel for the handle. While _panel_position is set the user has placed the panel;
 * while it is empty the panel hangs from the handle. Drags, menu choices and screen changes alter
 * this state and fit the windows again, and the user's own changes are also written to the
 * configuration.
 */
#include "overlay/panel_navigation.h"

#include <QActionGroup>
#include <QGuiApplication>
#include <QMenu>
#include <QPropertyAnimation>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include "core/log.h"
#include "core/settings.h"
#include "overlay/alert_mute_menu.h"
#include "overlay/dashboard.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/screen_geometry.h"
#include "overlay/window_drag.h"

namespace wvl {

namespace {

QString tray_title() {
    return QStringLiteral("Warvel v") + QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size()));
}

}  // namespace

PanelNavigation::PanelNavigation(DashboardMixin& panel, HudHandle& handle, DropNotification& notification,
                                 ClientSession& session)
    : _panel(panel), _handle(handle), _notification(notification), _session(session) {
    _panel_animation = new QPropertyAnimation(&_panel, "geometry", this);
    _panel_animation->setDuration(300);
    _panel_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_panel_animation, &QPropertyAnimation::finished, this, &PanelNavigation::finish_slide);

    const HudLayout& layout = _session.config().record().hud_layout;
    if (layout.panel_position) _panel_position = QPoint(layout.panel_position->x, layout.panel_position->y);

    connect(_handle.drag(), &WindowDrag::moved, this, &PanelNavigation::move_handle);
    connect(_handle.drag(), &WindowDrag::finished, this, &PanelNavigation::finish_handle_drag);
    _handle.setContextMenuPolicy(Qt::CustomContextMenu);
    _handle_menu = create_hud_menu(&_handle);
    _handle_menu->addMenu(create_mute_menu(_session, _handle_menu));
    connect(&_handle, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _handle_menu->exec(_handle.mapToGlobal(pos)); });
    _handle.show();

    // Screens present now are watched in the same way as those added later. Each call also queues
    // a reposition, so the handle is fitted again once the event loop runs.
    for (QScreen* screen : QGuiApplication::screens()) watch_screen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, &PanelNavigation::watch_screen);
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { schedule_reposition(); });
}

void PanelNavigation::stop_slide() { _panel_animation->stop(); }

void PanelNavigation::stop() {
    // Repositions already queued by screen events can still fire after this; the flag makes them
    // return at once.
    _stopped = true;
    _panel_animation->stop();
}

void PanelNavigation::toggle_panel() {
    if (_expanded) collapse_panel();
    else expand_panel();
}

void PanelNavigation::expand_panel() { slide_panel(true); }

void PanelNavigation::collapse_panel() { slide_panel(false); }

void PanelNavigation::slide_panel(bool expand) {
    // A second expand does nothing, even in mid-slide, because the panel is already visible. A
    // second collapse in mid-slide passes, since the panel is visible until the end, and slides on
    // from where it is.
    if (_expanded == expand && _panel.isVisible() == expand) return;
    _panel_animation->stop();  // emits no finished: an interrupted slide never finishes
    // Both taken from the state before this call.
    const QRect target = _panel.panel_rect();
    // The slide covers 18 px: a target at y 200 starts or ends at y 182, unless fitting it into
    // the area shifts it.
    const QRect hidden = fit_rect(target.translated(0, -18), _panel.hud_area());
    // A visible panel starts from its current geometry, so a slide reversed halfway does not jump.
    const QRect start = _panel.isVisible() ? _panel.geometry() : hidden;
    // Set before the animation starts, because finish_slide reads it to tell which way the slide
    // went.
    _expanded = expand;
    _handle.hide();
    _panel.show();
    _panel_animation->setStartValue(start);
    _panel_animation->setEndValue(expand ? target : hidden);
    _panel_animation->start();
}

// Runs when a slide reaches its end. An expansion needs nothing more; after a collapse the panel,
// which had to stay visible while sliding, gives way to the handle.
void PanelNavigation::finish_slide() {
    if (_expanded) return;
    _panel.hide();
    _handle.show();
    keep_notice_above_handle();
}

void PanelNavigation::keep_notice_above_handle() {
    // Both stay on top; the one shown last would cover the other. A notice's
    // text must stay readable where a large handle overlaps it.
    if (_notification.active()) _notification.raise();
}

void PanelNavigation::watch_screen(QScreen* screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { schedule_reposition(); });
    schedule_reposition();
}

void PanelNavigation::schedule_reposition() {
    // After the current screen event has been fully handled.
    QTimer::singleShot(0, this, [this] { reposition(); });
}

void PanelNavigation::reposition() {
    if (_stopped) return;
    // The handle comes first, since a panel without a position of its own is laid out from it.
    _handle.reposition();
    if (_panel_position) _panel_position = _panel.panel_rect().topLeft();
    if (_expanded) {
        // A slide still running would keep writing its old geometry over the new one. Its finish
        // is not missed, as finish_slide does nothing for an expanded panel.
        _panel_animation->stop();
        _panel.setGeometry(_panel.panel_rect());
    }
}

void PanelNavigation::move_handle(QPoint point) {
    _handle.move(point);
    _panel_position.reset();  // the panel hangs from the handle again
}

void PanelNavigation::finish_handle_drag() {
    _handle.reposition();
    keep_notice_above_handle();
    save_hud_layout();
}

void PanelNavigation::move_panel(QPoint point) {
    _panel_position = point;
    _panel.move(point);
}

// Puts the panel into the rectangle laid out for it and records where it really ended up. The
// handle then moves to the panel's top centre, so a collapse shows it there: a panel at x 400, 800
// wide, with a 96 px handle gives 400 + 352 = 752.
void PanelNavigation::finish_panel_drag() {
    _panel.setGeometry(_panel.panel_rect());
    _panel_position = _panel.pos();
    _handle.move(_panel.x() + half_down(_panel.width() - _handle.width()), _panel.y());
    _handle.reposition();
    save_hud_layout();
}

// Reads the live handle, so callers must move and fit it first. Without a panel position that
// field stays empty, and at the next start the panel hangs from the handle. The configuration in
// memory keeps the new layout even when saving fails, which is only logged.
void PanelNavigation::save_hud_layout() {
    HudLayout layout;
    layout.icon_size = _handle.width();
    layout.icon_position = Point{_handle.x(), _handle.y()};
    if (_panel_position) layout.panel_position = Point{_panel_position->x(), _panel_position->y()};
    _session.config().modify([&](ClientConfig& c) { c.hud_layout = layout; });
    try {
        _session.save_config();
    } catch (const std::exception&) {
        log("Não foi possível salvar a posição do HUD.");
    }
}

void PanelNavigation::set_icon_size(int size) {
    // Read before the resize, so the new size is laid around the old centre.
    const QPoint centre = _handle.geometry().center();
    _handle.set_logo_size(size);
    _handle.move(centre - QPoint(half_down(size), half_down(size)));
    _handle.reposition();
    save_hud_layout();
}

void PanelNavigation::reset_hud_position() {
    // Cleared first, so that reposition lays the panel out from the handle's new place instead of
    // keeping the user's.
    _panel_position.reset();
    _handle.reset_position();
    reposition();
    save_hud_layout();
}

void PanelNavigation::set_logo_animation(bool enabled) {
    _session.config().modify([&](ClientConfig& c) { c.animate_logo = enabled; });
    _handle.set_animation_enabled(enabled);
    try {
        _session.save_config();
    } catch (const std::exception&) {
        // The preference still applies for this run.
    }
}

// Each call builds a separate menu with its own actions, owned by the given parent; the handle and
// the tray each get one. An animation preference that was never set counts as on.
QMenu* PanelNavigation::create_hud_menu(QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Ícone e posição"), parent);
    QAction* animate = menu->addAction(QStringLiteral("Animar logo"));
    animate->setCheckable(true);
    animate->setChecked(_session.config().record().animate_logo.value_or(true));
    connect(animate, &QAction::toggled, this, [this](bool checked) { set_logo_animation(checked); });

    QMenu* sizes = menu->addMenu(QStringLiteral("Tamanho do ícone"));
    auto* group = new QActionGroup(sizes);
    group->setExclusive(true);
    for (int size : ICON_SIZES) {
        const char* label = size == 64 ? "Compacto" : size == 96 ? "Médio" : "Grande";
        QAction* action = sizes->addAction(QStringLiteral("%1 · %2 px").arg(QString::fromUtf8(label)).arg(size));
        action->setCheckable(true);
        action->setData(size);
        group->addAction(action);
        connect(action, &QAction::triggered, this, [this, size] { set_icon_size(size); });
    }
    menu->addAction(QStringLiteral("Voltar ao topo do monitor principal"), this, [this] { reset_hud_position(); });

    // The three menus bring themselves up to date when shown, so they agree.
    connect(menu, &QMenu::aboutToShow, this, [this, animate, group] {
        {
            QSignalBlocker block(animate);  // neither toggles the preference nor writes the file
            animate->setChecked(_session.config().record().animate_logo.value_or(true));
        }
        // These need no blocker: they are wired to triggered, which setChecked does not emit,
        // whereas the animation entry listens to toggled, which it does.
        for (QAction* action : group->actions()) action->setChecked(action->data().toInt() == _handle.width());
    });
    return menu;
}

// An empty note means that no mute is in force. The tray is skipped while it is not set up;
// otherwise a note becomes the second line of its tool tip, under the title.
void PanelNavigation::show_alert_mute() {
    const QString note = alert_mute_note(_session);
    _handle.set_alerts_muted(!note.isEmpty(), note);
    if (_tray) _tray->setToolTip(note.isEmpty() ? tray_title() : tray_title() + QLatin1Char('\n') + note);
}

void PanelNavigation::setup_tray(const QIcon& icon) {
    // Parented to the panel window, like the tray's menu: both go with it.
    _tray = new QSystemTrayIcon(icon, &_panel);
    _tray->setToolTip(tray_title());
    auto* menu = new QMenu(&_panel);
    // Opening from the menu or by double click expands rather than toggles, so an open panel stays
    // open.
    menu->addAction(QStringLiteral("Abrir"), this, [this] { expand_panel(); });
    menu->addAction(QStringLiteral("Verificar atualização"), this, [this] { _panel.check_updates(true); });
    menu->addMenu(create_hud_menu(menu));
    menu->addMenu(create_mute_menu(_session, menu));
    menu->addAction(QStringLiteral("Sair"), this, [this] { _panel.real_close(); });
    _tray->setContextMenu(menu);
    connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::DoubleClick) expand_panel();
    });
    _tray->show();
}

}  // namespace wvl
