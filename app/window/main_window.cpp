#include "app/window/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>

#include <chrono>

#include "core/paths.h"
#include "core/platform/system.h"
#include "core/settings.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/qt_text.h"
#include "overlay/typography.h"
#include "overlay/window_drag.h"
#include "updates/update_prompt.h"

namespace wvl {

namespace {

QString version_text() { return QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size())); }

}  // namespace

MainWindow::~MainWindow() {
    // The handle and the notification are top-level windows of their own.
    delete _notification;
    delete _handle;
}

MainWindow::MainWindow(ClientSession& session)
    : DashboardMixin(session), _alert_output(platform::system_alert_output()) {
    register_brand_fonts();
    setWindowTitle(QStringLiteral("Warvel v") + version_text());

    QIcon icon(qt_path(resource_path("warvel.ico")));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    setWindowIcon(icon);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    resize(420, 300);
    _expanded = false;

    _panel_animation = new QPropertyAnimation(this, "geometry", this);
    _panel_animation->setDuration(300);
    _panel_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(_panel_animation, &QPropertyAnimation::finished, this, &MainWindow::finish_slide);

    const HudLayout& layout = session.config().record().hud_layout;
    _panel_position = layout.panel_position
                           ? std::optional<QPoint>(QPoint(layout.panel_position->x, layout.panel_position->y))
                           : std::nullopt;
    std::optional<QPoint> icon_position;
    if (layout.icon_position) icon_position = QPoint(layout.icon_position->x, layout.icon_position->y);
    _handle = new HudHandle([this] { toggle_panel(); }, layout.icon_size, icon_position);
    _handle->set_animation_enabled(session.config().record().animate_logo.value_or(true));

    _notification = new DropNotification([this] { return hud_area(); });

    connect(_handle->drag(), &WindowDrag::moved, this, &MainWindow::move_handle);
    connect(_handle->drag(), &WindowDrag::finished, this, &MainWindow::finish_handle_drag);
    _handle->setContextMenuPolicy(Qt::CustomContextMenu);
    _handle_menu = create_hud_menu(_handle);
    _handle_menu->addMenu(create_mute_menu(_handle_menu));
    connect(_handle, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { _handle_menu->exec(_handle->mapToGlobal(pos)); });
    _handle->show();

    for (QScreen* screen : QGuiApplication::screens()) watch_screen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, &MainWindow::watch_screen);
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { schedule_reposition(); });

    build_ui();
    setup_tray(icon);

    ClientSession* s = &session;
    connect(s, &ClientSession::save_failed, this, [this](const QString& message) {
        _notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("warning"));
    });
    connect(s, &ClientSession::alerts_cleared, this, [this] { _notification->clear(); });
    connect(s, &ClientSession::alert, this,
            [this](const QString& title, const QString& message, bool critical) { show_alert(title, message, critical); });
    connect(s, &ClientSession::quiet_alert, this, &MainWindow::show_quiet_alert);
    connect(s, &ClientSession::alert_control_changed, this, &MainWindow::show_alert_mute);
    s->watch_alert_mute();  // a mute saved before a restart holds on, and ends on time
    connect(s, &ClientSession::quit_requested, this, &MainWindow::real_close);
    connect(s, &ClientSession::update_offered, this,
            [this](const events::UpdateAvailable& offer) { prompt_update(offer); });
    connect(s, &ClientSession::update_current, this, [this] {
        QMessageBox::information(this, QStringLiteral("Warvel"),
                                 QStringLiteral("Você já está usando a versão mais recente (%1).").arg(version_text()));
    });
    connect(s, &ClientSession::update_failed, this, [this](const QString& message) {
        QMessageBox::warning(this, QStringLiteral("Warvel"),
                             QStringLiteral("Não foi possível verificar atualizações.\n\n") + message);
    });

    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &MainWindow::process_events);
    _timer->start(80);
}

void MainWindow::stop_slide() {
    if (_panel_animation) _panel_animation->stop();
}

bool MainWindow::network_finished() const { return session().link_finished(); }

void MainWindow::process_events() { session().process_events(); }

void MainWindow::show_alert(const QString& title, const QString& message, bool critical) {
    start_alert_sound(_alert_output, critical, title.toStdString(), message.toStdString());
    _notification->enqueue(title, message, critical ? QStringLiteral("critical") : QStringLiteral("warning"));
}

void MainWindow::show_quiet_alert(const QString& title, const QString& message, bool critical) {
    _notification->enqueue(title, message, critical ? QStringLiteral("critical") : QStringLiteral("warning"));
}

void MainWindow::notify(const QString& message) {
    _notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("info"));
}

void MainWindow::check_updates(bool manual) { session().check_updates(manual); }

bool MainWindow::update_check_running() const { return session().update_check_running(); }

void MainWindow::prompt_update(const events::UpdateAvailable& offer) {
    const auto answer = QMessageBox::question(this, q(std::string(UPDATE_QUESTION_TITLE)), q(update_question(offer)),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) session().accept_update(offer);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (_quitting) {
        event->accept();
        return;
    }
    // A close request from the system only tucks the panel behind the handle.
    event->ignore();
    collapse_panel();
}

void MainWindow::real_close() {
    if (_quitting) return;
    _quitting = true;
    session().stop();
    _timer->stop();
    _panel_animation->stop();
    hide();
    session().stop_link(_network_stop_bound);  // the GUI blocks here, at most the bound
    _handle->close();
    _notification->close();
    if (_tray) _tray->hide();
    QCoreApplication::exit(0);
}

void MainWindow::open_log() {
    const auto& path = places().log_path;
    if (!std::filesystem::exists(path)) platform::append_to_file(path, "");
    platform::open_text_file(path);
}

}  // namespace wvl
