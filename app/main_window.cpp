/*
 * Builds the panel window and ties it to the client session. construct() loads the configuration
 * into the session, creates the handle, notification, menus, tray and timers, and starts the
 * network thread last among the workers. The update checker and the network thread are given the
 * session's event queue; an 80 ms timer pumps that queue through process_events(), and the
 * session's signals come back here as alerts, mute changes, update prompts or a request to quit.
 * real_close() takes this apart in a fixed order, while an ordinary close request only collapses
 * the panel.
 */
#include "app/main_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>

#include <chrono>

#include "core/log.h"
#include "core/paths.h"
#include "core/platform/system.h"
#include "core/settings.h"
#include "link/network_thread.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/qt_text.h"
#include "overlay/typography.h"
#include "overlay/window_drag.h"
#include "updates/update_prompt.h"
#include "updates/update_settings.h"

namespace wvl {

namespace {

// VERSION's length is passed along with its pointer, so the conversion does not rely on a
// terminating null.
QString version_text() { return QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size())); }

}  // namespace

MainWindow::MainWindow() : alert_output(platform::system_alert_output()) {}

MainWindow::~MainWindow() {
    // The handle and the notification are top-level windows of their own.
    delete notification;
    delete handle;
}

ClientConfig MainWindow::load_config() { return load_config_file(places().config_path); }

void MainWindow::construct() {
    register_brand_fonts();
    // This has to come before the layout and logo settings are read below, and before the network
    // thread starts, since that thread fetches its configuration from the session.
    session().config().replace(load_config());
    setWindowTitle(QStringLiteral("Warvel v") + version_text());

    QIcon icon(qt_path(resource_path("warvel.ico")));
    // A QIcon made from a path can be non-null even when the file cannot be read, so an empty size
    // list also selects the stock icon.
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    setWindowIcon(icon);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    resize(420, 300);
    expanded = false;

    // The slide animates the window's own geometry property, so position and size change together;
    // finish_slide() runs when it reaches its end.
    panel_animation = new QPropertyAnimation(this, "geometry", this);
    panel_animation->setDuration(300);
    panel_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(panel_animation, &QPropertyAnimation::finished, this, &MainWindow::finish_slide);

    const HudLayout& layout = session().config().record().hud_layout;
    // A layout without a saved position stays nullopt, which keeps it distinct from a panel saved
    // at (0, 0).
    panel_position = layout.panel_position
                          ? std::optional<QPoint>(QPoint(layout.panel_position->x, layout.panel_position->y))
                          : std::nullopt;
    std::optional<QPoint> icon_position;
    if (layout.icon_position) icon_position = QPoint(layout.icon_position->x, layout.icon_position->y);
    handle = new HudHandle([this] { toggle_panel(); }, layout.icon_size, icon_position);
    handle->set_animation_enabled(session().config().record().animate_logo.value_or(true));

    // The area is passed as a callback and not as a value, because hud_area() can change after
    // this point.
    notification = new DropNotification([this] { return hud_area(); });

    connect(handle->drag(), &WindowDrag::moved, this, &MainWindow::move_handle);
    connect(handle->drag(), &WindowDrag::finished, this, &MainWindow::finish_handle_drag);
    handle->setContextMenuPolicy(Qt::CustomContextMenu);
    handle_menu = create_hud_menu(handle);
    handle_menu->addMenu(create_mute_menu(handle_menu));
    // The signal reports the position in the handle's own coordinates, while exec() needs screen
    // coordinates.
    connect(handle, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { handle_menu->exec(handle->mapToGlobal(pos)); });
    handle->show();

    // Screens already present are watched by this loop and later ones through screenAdded; a
    // removed screen only calls for a new position.
    for (QScreen* screen : QGuiApplication::screens()) watch_screen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, &MainWindow::watch_screen);
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { schedule_reposition(); });

    build_ui();
    setup_tray(icon);

    ClientSession* s = &session();
    connect(s, &ClientSession::alert, this,
            [this](const QString& title, const QString& message, bool critical) { show_alert(title, message, critical); });
    connect(s, &ClientSession::quiet_alert, this, &MainWindow::show_quiet_alert);
    // Connected before watch_alert_mute() runs, so that a change signalled by that call already
    // reaches the badge.
    connect(s, &ClientSession::alert_control_changed, this, &MainWindow::show_alert_mute);
    s->watch_alert_mute();  // a mute saved before a restart holds on, and ends on time
    connect(s, &ClientSession::quit_requested, this, &MainWindow::real_close);
    connect(s, &ClientSession::update_offered, this,
            [this](const events::UpdateAvailable& offer) { prompt_update(offer); });
    // information() returns only when the user closes the box, so the check still counts as
    // running while its result is on screen. The failure case below works the same way.
    connect(s, &ClientSession::update_current, this, [this] {
        QMessageBox::information(this, QStringLiteral("Warvel"),
                                 QStringLiteral("Você já está usando a versão mais recente (%1).").arg(version_text()));
        update_checker->clear_update_check_running();
    });
    connect(s, &ClientSession::update_failed, this, [this](const QString& message) {
        QMessageBox::warning(this, QStringLiteral("Warvel"),
                             QStringLiteral("Não foi possível verificar atualizações.\n\n") + message);
        update_checker->clear_update_check_running();
    });

    update_checker = std::make_unique<UpdateChecker>(
        s->events(), release_update_settings(), [this](std::chrono::milliseconds delay, std::function<void()> done) {
            // With the window as context, the callback is dropped if the window is destroyed
            // before the delay ends.
            QTimer::singleShot(delay, this, std::move(done));
        });

    link_log = std::make_shared<RepeatedFailureLog>([](std::string_view line) { log(line); });
    connect(s, &ClientSession::link_reached, this, [this] { link_log->link_restored(); });
    // The thread gets a function that fetches the configuration, not a copy made now. That
    // function holds the session by bare pointer, so the session must stay alive for as long as
    // the thread may call it.
    network = std::make_unique<NetworkThread>(
        s->events(), [s] { return s->config().get_config(); }, LinkTimings{},
        [link_log = link_log](std::string_view line) { link_log->write(line); });
    network->start();

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::process_events);
    timer->start(80);
    // The first automatic check waits 2.5 seconds; the timer below repeats it every 21,600,000 ms,
    // which is six hours.
    QTimer::singleShot(2500, this, [this] { check_updates(false); });
    update_timer = new QTimer(this);
    connect(update_timer, &QTimer::timeout, this, [this] { check_updates(false); });
    update_timer->start(21'600'000);
}

void MainWindow::request_reconnect() {
    // Before construct() has created the thread there is nothing to reconnect, and the request is
    // dropped.
    if (network) network->reconnect();
}

bool MainWindow::network_finished() const { return !network || !network->is_running(); }

void MainWindow::process_events() { session().process_events(); }

void MainWindow::show_alert(const QString& title, const QString& message, bool critical) {
    // alert_output is read at each alert, so replacing the member takes effect from the next one.
    start_alert_sound(alert_output, critical, title.toStdString(), message.toStdString());
    notification->enqueue(title, message, critical ? QStringLiteral("critical") : QStringLiteral("warning"));
}

void MainWindow::show_quiet_alert(const QString& title, const QString& message, bool critical) {
    notification->enqueue(title, message, critical ? QStringLiteral("critical") : QStringLiteral("warning"));
}

void MainWindow::notify(const QString& message) {
    notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("info"));
}

void MainWindow::save_settings() {
    // Starting from a copy of the current record keeps the settings that the form does not show.
    // Name and e-mail are trimmed, but the password is taken as typed because spaces may belong to
    // it.
    ClientConfig candidate = session().config().record();
    candidate.player_name = name_input->text().trimmed().toStdString();
    candidate.account_email = email_input->text().trimmed().toStdString();
    candidate.account_password = secret_input->text().toStdString();
    session().sign_in(std::move(candidate));
}

void MainWindow::logout_account() {
    session().sign_out();
    secret_input->clear();
    // Unticked so that the next password typed does not inherit the choice to show it.
    show_secret->setChecked(false);
    show_account_line(QStringLiteral("Entre na sua conta para continuar."), false);
    settings_frame->show();
    refresh_size();
}

void MainWindow::check_updates(bool manual) {
    if (update_checker) update_checker->check_updates(manual);
}

bool MainWindow::update_check_running() const { return update_checker && update_checker->update_check_running(); }

void MainWindow::prompt_update(const events::UpdateAvailable& offer) {
    // Cleared before the question opens, since question() blocks until it is answered and the
    // check itself is already over.
    update_checker->clear_update_check_running();
    const auto answer = QMessageBox::question(this, q(std::string(UPDATE_QUESTION_TITLE)), q(update_question(offer)),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) accept_update(session().events(), offer, release_update_settings());
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // real_close() sets the flag before anything else, so a close event during shutdown is
    // accepted.
    if (_quitting) {
        event->accept();
        return;
    }
    // A close request from the system only tucks the panel behind the handle.
    event->ignore();
    collapse_panel();
}

void MainWindow::real_close() {
    // Quitting can be requested more than once; later calls must not stop the session and the
    // thread again.
    if (_quitting) return;
    _quitting = true;
    session().stop();
    // With both timers stopped, neither the event pump nor a periodic update check fires during
    // the rest of the shutdown.
    timer->stop();
    update_timer->stop();
    panel_animation->stop();
    hide();
    if (network) {
        network->stop();
        network->wait_for(network_stop_bound);  // the GUI blocks here, at most the bound
    }
    // Flushed after the wait, so that what the thread logged while stopping is included.
    if (link_log) link_log->flush();
    handle->close();
    notification->close();
    if (tray) tray->hide();
    QCoreApplication::exit(0);
}

void MainWindow::open_log() {
    const auto& path = places().log_path;
    // Appending nothing is meant to create a log that does not exist yet, so the viewer has a file
    // to open.
    if (!std::filesystem::exists(path)) platform::append_to_file(path, "");
    platform::open_text_file(path);
}

}  // namespace wvl
