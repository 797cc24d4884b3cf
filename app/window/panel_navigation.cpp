// The main window's geometry and navigation: the slide between collapsed and
// open, screen changes, the handle and panel drags, the saved HUD layout, the
// size-and-position menu and the tray.

#include <QActionGroup>
#include <QDateTime>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>

#include "core/log.h"
#include "app/window/main_window.h"
#include "core/settings.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/logo_motion.h"
#include "overlay/screen_geometry.h"
#include "overlay/window_drag.h"

namespace wvl {

// _expanded changes when a slide starts, not when it ends, so a toggle in mid-slide turns the
// panel back.
void MainWindow::toggle_panel() {
    if (_expanded) collapse_panel();
    else expand_panel();
}

void MainWindow::expand_panel() { slide_panel(true); }

void MainWindow::collapse_panel() { slide_panel(false); }

void MainWindow::slide_panel(bool expand) {
    // Both conditions matter: while closing, _expanded is already false but the window is still
    // visible, so another collapse gets past this and starts again from where the panel is. A
    // repeated expand returns and leaves the running slide alone.
    if (_expanded == expand && isVisible() == expand) return;
    _panel_animation->stop();  // emits no finished: an interrupted slide never finishes
    // Both taken from the state before this call.
    const QRect target = panel_rect();
    // The closed end of the slide lies 18 px above the open place, passed through fit_rect with
    // the HUD area.
    const QRect hidden = fit_rect(target.translated(0, -18), hud_area());
    // A visible panel starts from its present geometry, so a reversed slide goes on without a
    // jump.
    const QRect start = isVisible() ? geometry() : hidden;
    _expanded = expand;
    // The handle goes away for both directions; finish_slide brings it back, and only after a
    // collapse.
    _handle->hide();
    show();
    _panel_animation->setStartValue(start);
    _panel_animation->setEndValue(expand ? target : hidden);
    _panel_animation->start();
}

// After an opening slide there is nothing to do. After a closing one the window, visible until now
// for the animation, is hidden and the handle takes its place.
void MainWindow::finish_slide() {
    if (_expanded) return;
    hide();
    _handle->show();
    keep_notice_above_handle();
}

void MainWindow::keep_notice_above_handle() {
    // Both stay on top; the one shown last would cover the other. A notice's
    // text must stay readable where a large handle overlaps it.
    if (_notification->active()) _notification->raise();
}

// Besides following later geometry changes, it queues one reposition at once, so the layout also
// takes account of the screen just added.
void MainWindow::watch_screen(QScreen* screen) {
    connect(screen, &QScreen::availableGeometryChanged, this, [this] { schedule_reposition(); });
    schedule_reposition();
}

void MainWindow::schedule_reposition() {
    // After the current screen event has been fully handled.
    QTimer::singleShot(0, this, [this] { reposition(); });
}

void MainWindow::reposition() {
    // A call queued by schedule_reposition can still arrive after real_close has begun.
    if (_quitting) return;
    // The handle comes first because a panel without a position of its own hangs from it. A
    // position set by a drag is then replaced by the corner panel_rect gives, while an unset one
    // stays unset, so the panel keeps following the handle.
    _handle->reposition();
    if (_panel_position) _panel_position = panel_rect().topLeft();
    if (_expanded) {
        // A running slide would go on moving the panel towards its old end value. A closing slide
        // is not stopped, since _expanded is already false.
        _panel_animation->stop();
        setGeometry(panel_rect());
    }
}

void MainWindow::move_handle(QPoint point) {
    _handle->move(point);
    _panel_position.reset();  // the panel hangs from the handle again
}

void MainWindow::finish_handle_drag() {
    // Corrected before saving, because save_hud_layout reads the handle's actual coordinates.
    // move_handle neither corrects nor saves during the drag.
    _handle->reposition();
    keep_notice_above_handle();
    save_hud_layout();
}

void MainWindow::move_panel(QPoint point) {
    _panel_position = point;
    move(point);
}

// The order matters: panel_rect works from the position move_panel stored, and the position
// actually reached is then read back as the one to keep.
void MainWindow::finish_panel_drag() {
    setGeometry(panel_rect());
    _panel_position = pos();
    // Centres the handle on the panel's top edge: a 420 px panel at x 100 puts a 64 px handle at
    // 100 + 178 = 278. It moves the handle directly because move_handle would clear the panel
    // position just stored.
    _handle->move(x() + half_down(width() - _handle->width()), y());
    _handle->reposition();
    save_hud_layout();
}

// Builds the layout afresh from the live handle and replaces the configured one whole. Without a
// panel position of its own that field stays unset, which also erases one saved earlier. If
// writing fails, the configuration in memory still holds the new layout.
void MainWindow::save_hud_layout() {
    HudLayout layout;
    layout.icon_size = _handle->width();
    layout.icon_position = Point{_handle->x(), _handle->y()};
    if (_panel_position) layout.panel_position = Point{_panel_position->x(), _panel_position->y()};
    session().config().modify([&](ClientConfig& c) { c.hud_layout = layout; });
    try {
        session().save_config();
    } catch (const std::exception&) {
        log("Não foi possível salvar a posição do HUD.");
    }
}

void MainWindow::set_icon_size(int size) {
    // Read before the resize, so the icon grows or shrinks about its centre; at 96 px the new
    // corner lies 48 px left of and above this point.
    const QPoint centre = _handle->geometry().center();
    _handle->set_logo_size(size);
    _handle->move(centre - QPoint(half_down(size), half_down(size)));
    _handle->reposition();
    save_hud_layout();
}

void MainWindow::reset_hud_position() {
    // Cleared before reposition, which would otherwise fit the old panel position again, and
    // before the save, which then stores none.
    _panel_position.reset();
    _handle->reset_position();
    reposition();
    save_hud_layout();
}

void MainWindow::set_logo_animation(bool enabled) {
    session().config().modify([&](ClientConfig& c) { c.animate_logo = enabled; });
    _handle->set_animation_enabled(enabled);
    try {
        session().save_config();
    } catch (const std::exception&) {
        // The preference still applies for this run.
    }
}

QMenu* MainWindow::create_hud_menu(QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Ícone e posição"), parent);
    QAction* animate = menu->addAction(QStringLiteral("Animar logo"));
    animate->setCheckable(true);
    animate->setChecked(session().config().record().animate_logo.value_or(true));
    // Connected after the initial setChecked, since toggled also fires for changes made by code
    // and would save the preference while the menu is being built.
    connect(animate, &QAction::toggled, this, [this](bool checked) { set_logo_animation(checked); });

    QMenu* sizes = menu->addMenu(QStringLiteral("Tamanho do ícone"));
    auto* group = new QActionGroup(sizes);
    group->setExclusive(true);
    for (int size : ICON_SIZES) {
        const char* label = size == 64 ? "Compacto" : size == 96 ? "Médio" : "Grande";
        QAction* action = sizes->addAction(QStringLiteral("%1 · %2 px").arg(QString::fromUtf8(label)).arg(size));
        action->setCheckable(true);
        // Kept on the action so that the refresh on showing can compare it with the handle's
        // width.
        action->setData(size);
        group->addAction(action);
        // Unlike toggled, triggered is not emitted by setChecked, so the refresh below can tick a
        // size without applying it.
        connect(action, &QAction::triggered, this, [this, size] { set_icon_size(size); });
    }
    menu->addAction(QStringLiteral("Voltar ao topo do monitor principal"), this, [this] { reset_hud_position(); });

    // The three menus bring themselves up to date when shown, so they agree.
    connect(menu, &QMenu::aboutToShow, this, [this, animate, group] {
        {
            QSignalBlocker block(animate);  // neither toggles the preference nor writes the file
            animate->setChecked(session().config().record().animate_logo.value_or(true));
        }
        for (QAction* action : group->actions()) action->setChecked(action->data().toInt() == _handle->width());
    });
    return menu;
}

QMenu* MainWindow::create_mute_menu(QWidget* parent) {
    auto* menu = new QMenu(QStringLiteral("Silenciar alertas"), parent);
    // A disabled entry that serves as a line of text for the current mute.
    QAction* state = menu->addAction(QString());
    state->setEnabled(false);
    menu->addAction(QStringLiteral("Por 15 minutos"), this, [this] { session().mute_alerts(15); });
    menu->addAction(QStringLiteral("Por 1 hora"), this, [this] { session().mute_alerts(60); });
    menu->addAction(QStringLiteral("Até reativar"), this, [this] { session().mute_alerts(std::nullopt); });
    QAction* unmute = menu->addAction(QStringLiteral("Reativar alertas"), this, [this] { session().unmute_alerts(); });
    // Brought up to date when shown, like the size menus.
    auto refresh = [this, state, unmute] {
        const QString note = alert_mute_note();
        state->setText(note);
        state->setVisible(!note.isEmpty());
        // The menus' style draws disabled entries like the others: hide it too.
        unmute->setEnabled(!note.isEmpty());
        unmute->setVisible(!note.isEmpty());
    };
    // Run once now as well, so the entries are right before the menu is first shown.
    refresh();
    connect(menu, &QMenu::aboutToShow, this, refresh);
    return menu;
}

// An empty result means that no mute holds, and both the mute menu and show_alert_mute rely on
// that. A mute without an end gets its own wording; an end is given in epoch seconds and shown in
// local time, so 9:00 on 5 March, seen the day before, reads "05/03 09:00".
QString MainWindow::alert_mute_note() const {
    const auto mute = session().alert_mute();
    if (!mute) return {};
    if (!mute->until) return QStringLiteral("Alertas silenciados até reativar");
    const QDateTime end = QDateTime::fromSecsSinceEpoch(*mute->until);
    // An end on a later day names the day too.
    const bool today = end.date() == QDateTime::currentDateTime().date();
    return QStringLiteral("Alertas silenciados até ") +
           end.toString(today ? QStringLiteral("HH:mm") : QStringLiteral("dd/MM HH:mm"));
}

void MainWindow::show_alert_mute() {
    const QString note = alert_mute_note();
    _handle->set_alerts_muted(!note.isEmpty(), note);
    // The tray exists only after setup_tray; until then only the handle is updated.
    if (_tray) {
        const QString base = QStringLiteral("Warvel v") + QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size()));
        // Rebuilt from the base text each time, so the second line disappears when the mute ends.
        _tray->setToolTip(note.isEmpty() ? base : base + QLatin1Char('\n') + note);
    }
}

void MainWindow::setup_tray(const QIcon& icon) {
    _tray = new QSystemTrayIcon(icon, this);
    _tray->setToolTip(QStringLiteral("Warvel v") + QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size())));
    // The window is the parent because setContextMenu does not take ownership of the menu.
    auto* menu = new QMenu(this);
    menu->addAction(QStringLiteral("Abrir"), this, [this] { expand_panel(); });
    menu->addAction(QStringLiteral("Verificar atualização"), this, [this] { check_updates(true); });
    menu->addMenu(create_hud_menu(menu));
    menu->addMenu(create_mute_menu(menu));
    menu->addAction(QStringLiteral("Sair"), this, [this] { real_close(); });
    _tray->setContextMenu(menu);
    connect(_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        // Other kinds of activation are ignored here. With the panel already open, expand_panel
        // returns without doing anything.
        if (reason == QSystemTrayIcon::DoubleClick) expand_panel();
    });
    _tray->show();
}

}  // namespace wvl
