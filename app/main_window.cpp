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

#include "app/log.h"
#include "app/paths.h"
#include "app/platform/system.h"
#include "app/settings.h"
#include "link/network_thread.h"
#include "overlay/drop_notification.h"
#include "overlay/hud_handle.h"
#include "overlay/qt_path.h"
#include "overlay/typography.h"
#include "overlay/window_drag.h"
#include "updates/update_prompt.h"
#include "updates/update_settings.h"

namespace wvl {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QString version_text() { return QString::fromUtf8(VERSION.data(), qsizetype(VERSION.size())); }

// A field as text, "" when absent or null.
QString text_field(const Json& fields, const char* key, const char* fallback = "") {
    auto it = fields.find(key);
    if (it == fields.end() || it->is_null()) return QString::fromUtf8(fallback);
    return it->is_string() ? q(it->get<std::string>()) : q(it->dump());
}

// A whole-number field, 0 when absent or not a number.
long long number_field(const Json& fields, const char* key) {
    auto it = fields.find(key);
    if (it == fields.end() || !it->is_number()) return 0;
    return it->is_number_float() ? static_cast<long long>(it->get<double>()) : it->get<long long>();
}

bool is_party_refusal(const std::string& code) {
    static const char* const kCodes[] = {"room_full",     "name_in_use",     "parties_busy",
                                         "invalid_party", "party_not_found", "party_rate_limited"};
    for (const char* c : kCodes)
        if (code == c) return true;
    return false;
}

double wall_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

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
    config.replace(load_config());
    setWindowTitle(QStringLiteral("Warvel v") + version_text());

    QIcon icon(qt_path(resource_path("warvel.ico")));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = style()->standardIcon(QStyle::SP_ComputerIcon);
    setWindowIcon(icon);
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    resize(420, 300);
    expanded = false;

    panel_animation = new QPropertyAnimation(this, "geometry", this);
    panel_animation->setDuration(300);
    panel_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(panel_animation, &QPropertyAnimation::finished, this, &MainWindow::_finish_slide);

    const HudLayout& layout = config.record().hud_layout;
    _panel_position = layout.panel_position
                          ? std::optional<QPoint>(QPoint(layout.panel_position->x, layout.panel_position->y))
                          : std::nullopt;
    std::optional<QPoint> icon_position;
    if (layout.icon_position) icon_position = QPoint(layout.icon_position->x, layout.icon_position->y);
    handle = new HudHandle([this] { toggle_panel(); }, layout.icon_size, icon_position);
    handle->set_animation_enabled(config.record().animate_logo.value_or(true));

    notification = new DropNotification([this] { return hud_area(); });

    connect(handle->drag(), &WindowDrag::moved, this, &MainWindow::move_handle);
    connect(handle->drag(), &WindowDrag::finished, this, &MainWindow::finish_handle_drag);
    handle->setContextMenuPolicy(Qt::CustomContextMenu);
    handle_menu = create_hud_menu(handle);
    connect(handle, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { handle_menu->exec(handle->mapToGlobal(pos)); });
    handle->show();

    for (QScreen* screen : QGuiApplication::screens()) watch_screen(screen);
    connect(qApp, &QGuiApplication::screenAdded, this, &MainWindow::watch_screen);
    connect(qApp, &QGuiApplication::screenRemoved, this, [this] { schedule_reposition(); });

    build_ui();
    setup_tray(icon);

    update_checker = std::make_unique<UpdateChecker>(
        events, release_update_settings(), [this](std::chrono::milliseconds delay, std::function<void()> done) {
            QTimer::singleShot(delay, this, std::move(done));
        });

    link_log = std::make_shared<RepeatedFailureLog>([](std::string_view line) { log(line); });
    network = std::make_unique<NetworkThread>(
        events, [this] { return config.get_config(); }, LinkTimings{},
        [link_log = link_log](std::string_view line) { link_log->write(line); });
    network->start();

    timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &MainWindow::process_events);
    timer->start(80);
    QTimer::singleShot(2500, this, [this] { check_updates(false); });
    update_timer = new QTimer(this);
    connect(update_timer, &QTimer::timeout, this, [this] { check_updates(false); });
    update_timer->start(21'600'000);
}

void MainWindow::request_reconnect() {
    if (network) network->reconnect();
}

bool MainWindow::network_finished() const { return !network || !network->is_running(); }

void MainWindow::process_events() {
    // Records that arrive during a run are handled in the same run. A modal
    // box opened by a handler re-enters the pump; each record is taken off
    // the queue before it is handled, so none is handled twice.
    while (!_quitting) {
        std::optional<EventRecord> record = events.try_get();
        if (!record) return;
        // Any session that reached the server, even an abandoned one, ends a
        // run of identical link failures in the log.
        if (record->type == "connection" && record->generation && link_log) {
            auto connected = record->fields.find("connected");
            if (connected != record->fields.end() && *connected == true) link_log->link_restored();
        }
        if (record->generation && *record->generation != config.record().generation) continue;
        try {
            handle_record(*record);
        } catch (const std::exception&) {
            // A malformed record (or a failed save) ends this run; the rest
            // wait for the next tick.
            return;
        }
    }
}

void MainWindow::handle_record(const EventRecord& record) {
    const std::string& type = record.type;
    const Json& f = record.fields;
    if (type == "connection" && !record.generation) {
        // The installer thread's download notice: shown, without touching
        // the sign-in state of the running session.
        notify(text_field(f, "text"));
    } else if (type == "connection") {
        handle_connection(f);
    } else if (type == "clear_roster") {
        clear_roster();
    } else if (type == "party_ready") {
        receive_party(f.value("party", Json()));
    } else if (type == "player_left") {
        notify(text_field(f, "name") + QStringLiteral(" saiu da PT."));
    } else if (type == "account_status") {
        auto account = f.find("account");
        const bool present = account != f.end() && !account->is_null();
        if (present) {
            std::string who;
            for (const char* key : {"display_name", "username", "email"})
                if (account->contains(key) && (*account)[key].is_string() && who.empty()) who = (*account)[key];
            show_account_line(who.empty() ? QStringLiteral("Conta conectada.")
                                          : QStringLiteral("Conta conectada: ") + q(who),
                              true);
        } else {
            account_label->hide();
            _account_line_connected = false;
        }
        refresh_size();
    } else if (type == "account_error") {
        handle_account_error(f);
    } else if (type == "latency") {
        latency_label->setText(QStringLiteral("RTT: %1 ms · média: %2 ms · jitter: %3 ms")
                                   .arg(number_field(f, "rtt_ms"))
                                   .arg(number_field(f, "avg_rtt_ms"))
                                   .arg(number_field(f, "jitter_ms")));
    } else if (type == "roster") {
        if (!_active_party || !f.contains("party_id") || f["party_id"] != _active_party->id) return;
        room_label->setText(QStringLiteral("%1 / 5").arg(number_field(f, "room_count")));
        render_roster(f.value("players", Json::array()));
    } else if (type == "offline") {
        const QString name = text_field(f, "name");
        show_alert(name, QStringLiteral("Sem sinal há %1 ms").arg(number_field(f, "elapsed")), true);
        log("OFFLINE: " + name.toStdString());
    } else if (type == "reconnected") {
        const QString name = text_field(f, "name");
        notify(name + QStringLiteral(" reconectou."));
        log("RECONECTOU: " + name.toStdString());
    } else if (type == "lagging") {
        handle_lagging(text_field(f, "name"), number_field(f, "rtt"), wall_clock_seconds());
    } else if (type == "stable") {
        const QString name = text_field(f, "name");
        notify(name + QStringLiteral(" estabilizou."));
        log("ESTÁVEL: " + name.toStdString());
    } else if (type == "server_down") {
        notify(QStringLiteral("Servidor do Warvel indisponível."));
    } else if (type == "quit_after_update") {
        real_close();
    } else if (type == "update_available") {
        prompt_update(record);
    } else if (type == "update_current") {
        QMessageBox::information(this, QStringLiteral("Warvel"),
                                 QStringLiteral("Você já está usando a versão mais recente (%1).").arg(version_text()));
        update_checker->clear_update_check_running();
    } else if (type == "update_error") {
        QMessageBox::warning(this, QStringLiteral("Warvel"),
                             QStringLiteral("Não foi possível verificar atualizações.\n\n") + text_field(f, "message"));
        update_checker->clear_update_check_running();
    }
}

void MainWindow::handle_connection(const Json& f) {
    const bool connected = f.value("connected", false) == true;
    _signed_in = connected;
    update_party_controls();
    if (connected) {
        status_label->setText(_active_party ? QStringLiteral("● PT conectada") : QStringLiteral("● Conta conectada"));
        settings_frame->hide();
        show_secret->setChecked(false);
        refresh_size();
    } else {
        status_label->setText(QStringLiteral("○ ") + text_field(f, "text"));
        // The account is no longer connected; a refusal's message or the
        // sign-in prompt stays.
        if (_account_line_connected) {
            account_label->hide();
            _account_line_connected = false;
            refresh_size();
        }
    }
}

void MainWindow::show_account_line(const QString& text, bool describes_connection) {
    account_label->setText(text);
    account_label->show();
    _account_line_connected = describes_connection;
}

void MainWindow::handle_account_error(const Json& f) {
    auto code_it = f.find("code");
    const std::string code = code_it != f.end() && code_it->is_string() ? code_it->get<std::string>() : "";
    show_account_line(text_field(f, "message", "Acesso indisponível."), false);
    if (is_party_refusal(code)) {
        notify(text_field(f, "message", "Confira os dados da PT."));
        ClientConfig next = config.record();
        next.party = PartyRequest::lobby();
        next.generation += 1;
        config.replace(std::move(next));
        _active_party.reset();
        // A failed write must not keep the thread waiting after the refusal.
        save_config_reporting();
        request_reconnect();
    } else {
        settings_frame->show();
    }
    refresh_size();
}

void MainWindow::handle_lagging(const QString& name, long long rtt, double now_seconds) {
    if (!last_lag_alert.allow(name.toStdString(), now_seconds)) return;
    show_alert(name, QStringLiteral("Conexão instável: média %1 ms").arg(rtt), false);
    log("LAG: " + name.toStdString() + " " + std::to_string(rtt) + "ms");
}

void MainWindow::show_alert(const QString& title, const QString& message, bool critical) {
    start_alert_sound(alert_output, critical, title.toStdString(), message.toStdString());
    notification->enqueue(title, message, critical ? QStringLiteral("critical") : QStringLiteral("warning"));
}

void MainWindow::notify(const QString& message) {
    notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("info"));
}

void MainWindow::save_settings() {
    ClientConfig candidate = config.record();
    candidate.player_name = name_input->text().trimmed().toStdString();
    candidate.account_email = email_input->text().trimmed().toStdString();
    candidate.account_password = secret_input->text().toStdString();
    candidate.force_release_keys();
    candidate.room_secret.clear();
    candidate.paused = false;
    candidate.generation += 1;
    try {
        validate_client(candidate);
    } catch (const ValidationError& e) {
        notify(QString::fromUtf8(e.what()));
        return;
    }
    config.replace(std::move(candidate));
    last_lag_alert.clear();
    notification->clear();
    const bool saved = save_config_reporting();
    clear_roster();
    _signed_in = false;
    update_party_controls();
    request_reconnect();
    if (saved) notify(QStringLiteral("Configuração salva. Reconectando..."));
}

void MainWindow::logout_account() {
    ClientConfig next = config.record();
    next.paused = true;
    next.account_password.clear();
    next.generation += 1;
    next.party = PartyRequest::lobby();
    config.replace(std::move(next));
    _active_party.reset();
    _signed_in = false;
    update_party_controls();
    secret_input->clear();
    show_secret->setChecked(false);
    save_config_reporting();
    request_reconnect();
    clear_roster();
    show_account_line(QStringLiteral("Entre na sua conta para continuar."), false);
    settings_frame->show();
    refresh_size();
}

void MainWindow::check_updates(bool manual) {
    if (update_checker) update_checker->check_updates(manual);
}

bool MainWindow::update_check_running() const { return update_checker && update_checker->update_check_running(); }

void MainWindow::prompt_update(const EventRecord& record) {
    update_checker->clear_update_check_running();
    const auto answer = QMessageBox::question(this, q(std::string(UPDATE_QUESTION_TITLE)), q(update_question(record)),
                                              QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    if (answer == QMessageBox::Yes) accept_update(events, record, release_update_settings());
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
    timer->stop();
    update_timer->stop();
    panel_animation->stop();
    hide();
    if (network) {
        network->stop();
        network->wait_for(network_stop_bound);  // the GUI blocks here, at most the bound
    }
    if (link_log) link_log->flush();
    handle->close();
    notification->close();
    if (tray) tray->hide();
    QCoreApplication::exit(0);
}

void MainWindow::open_log() {
    const auto& path = places().log_path;
    if (!std::filesystem::exists(path)) platform::append_to_file(path, "");
    platform::open_text_file(path);
}

}  // namespace wvl
