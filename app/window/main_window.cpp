#include "app/window/main_window.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QImageReader>
#include <QMessageBox>
#include <QStyle>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/paths.h"
#include "core/platform/system.h"
#include "core/settings.h"
#include "overlay/alert_mute_menu.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/qt_text.h"
#include "overlay/typography.h"
#include "updates/update_prompt.h"

namespace wvl {

namespace {

QString version_text() { return QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size())); }

// The program's icon file holds sizes up to 256 px; the tray and the window
// manager draw it far smaller, so the large ones would only take memory.
QIcon load_program_icon(const QString& path) {
    const int largest = static_cast<int>(std::ceil(64 * qApp->devicePixelRatio()));
    QIcon icon;
    QImage smallest;
    QImageReader reader(path);
    do {
        const QImage image = reader.read();
        if (image.isNull()) continue;
        if (std::max(image.width(), image.height()) <= largest) icon.addPixmap(QPixmap::fromImage(image));
        else if (smallest.isNull() || image.width() < smallest.width()) smallest = image;
    } while (reader.jumpToNextImage());
    if (icon.isNull() && !smallest.isNull()) icon.addPixmap(QPixmap::fromImage(smallest));
    return icon;
}

}  // namespace

MainWindow::~MainWindow() {
    session().events()->set_wake({});  // workers may outlive the window
    // The handle and the notification are top-level windows of their own.
    delete _notification;
    delete _handle;
}

MainWindow::MainWindow(ClientSession& session) : DashboardMixin(session) {
    register_brand_fonts();
    setWindowTitle(QStringLiteral("Warvel v") + version_text());

    QIcon icon = load_program_icon(qt_path(resource_path("warvel.ico")));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    setWindowIcon(icon);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    resize(420, 300);

    const HudLayout& layout = session.config().record().hud_layout;
    std::optional<QPoint> icon_position;
    if (layout.icon_position) icon_position = QPoint(layout.icon_position->x, layout.icon_position->y);
    _handle = new HudHandle([this] { _navigation->toggle_panel(); }, layout.icon_size, icon_position);
    _handle->set_animation_enabled(session.config().record().animate_logo.value_or(true));

    _notification = new DropNotification([this] { return hud_area(); });

    // The slide, the drags, the handle's menu and the screens.
    _navigation = std::make_unique<PanelNavigation>(*this, *_handle, *_notification, session);

    build_ui();
    _navigation->setup_tray(icon);

    ClientSession* s = &session;
    connect(s, &ClientSession::save_failed, this, [this](const QString& message) {
        _notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("warning"));
    });
    connect(s, &ClientSession::alerts_cleared, this, [this] { _notification->clear(); });
    // The session has started an alert's sound by now: the window only shows it.
    connect(s, &ClientSession::alert, this, &MainWindow::show_quiet_alert);
    connect(s, &ClientSession::quiet_alert, this, &MainWindow::show_quiet_alert);
    connect(s, &ClientSession::alert_control_changed, _navigation.get(), &PanelNavigation::show_alert_mute);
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

    // The pump ticks every 80 ms while records come in (a session in a party
    // sends several a second, so it keeps that pace) and slows down after
    // three runs in a row that found nothing; the first record put on the
    // queue then brings the pace back, so it is handled within 80 ms as
    // before, and a client that hears once a second from its network thread
    // sleeps in between. The timer being active is what lets the pump run at
    // all (a stopped timer pauses it, and a record then waits for the restart).
    _timer = new QTimer(this);
    connect(_timer, &QTimer::timeout, this, &MainWindow::process_events);
    session.events()->set_wake([this] {
        if (_pump_idle.exchange(false)) QMetaObject::invokeMethod(this, &MainWindow::wake_pump, Qt::QueuedConnection);
    });
    _timer->start(PUMP_MS);
}

void MainWindow::wake_pump() {
    _pump_idle = false;
    _empty_runs = 0;
    if (_timer->interval() == PUMP_MS) return;
    if (_timer->isActive()) _timer->start(PUMP_MS);
    else _timer->setInterval(PUMP_MS);  // paused: the pace applies once it starts again
}

bool MainWindow::network_finished() const { return session().link_finished(); }

void MainWindow::process_events() {
    const bool had_records = session().events()->size() != 0;
    session().process_events();
    if (had_records || session().events()->size() != 0) {
        _empty_runs = 0;
        return;
    }
    if (!_timer->isActive() || _timer->interval() == IDLE_PUMP_MS || ++_empty_runs < IDLE_AFTER_EMPTY_RUNS) return;
    _pump_idle = true;
    _timer->setInterval(IDLE_PUMP_MS);
    // A record put just before the flag was set found no one to wake.
    if (session().events()->size() != 0) wake_pump();
}

void MainWindow::show_alert(const QString& title, const QString& message, bool critical) {
    session().sound_alert(critical, title, message);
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
    QMessageBox question(QMessageBox::Question, q(std::string(UPDATE_QUESTION_TITLE)), q(update_question(offer)),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setDefaultButton(QMessageBox::Yes);
    // Qt's own captions are English unless a translation of Qt is loaded.
    question.button(QMessageBox::Yes)->setText(QStringLiteral("Sim"));
    question.button(QMessageBox::No)->setText(QStringLiteral("Não"));
    if (question.exec() == QMessageBox::Yes) session().accept_update(offer);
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
    _navigation->stop();
    hide();
    session().stop_link(_network_stop_bound);  // the GUI blocks here, at most the bound
    _handle->close();
    _notification->close();
    if (QSystemTrayIcon* tray = _navigation->tray()) tray->hide();
    QCoreApplication::exit(0);
}

QString MainWindow::alert_mute_note() const { return wvl::alert_mute_note(session()); }

void MainWindow::open_log() {
    const auto& path = places().log_path;
    if (!std::filesystem::exists(path)) platform::append_to_file(path, "");
    platform::open_text_file(path);
}

}  // namespace wvl
