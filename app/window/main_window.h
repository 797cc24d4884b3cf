#pragma once

// The panel window itself: the view of a client session it is handed. It
// owns the HUD handle, the drop notification, the tray icon and the pump's
// timer; the session (configuration, event queue, workers, sign-in and party
// state) tells it what to show.

#include <QPoint>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "app/session/platform/alert_output.h"
#include "overlay/dashboard.h"

class QMenu;
class QScreen;

namespace wvl {

class DropNotification;

class MainWindow : public DashboardMixin {
    Q_OBJECT
public:
    // Builds the whole window in its fixed order around a session that its
    // owner has loaded and keeps alive longer than the window. The window
    // starts no worker: the owner calls session.start() once it is built.
    explicit MainWindow(ClientSession& session);
    ~MainWindow() override;

    void check_updates(bool manual) override;

    // One run of the session's event pump.
    void process_events();
    void real_close() override;
    void open_log() override;

    // Alerts.
    void show_alert(const QString& title, const QString& message, bool critical) override;
    // An alert's notification alone, without tones or speech.
    void show_quiet_alert(const QString& title, const QString& message, bool critical);
    void notify(const QString& message) override;
    // "Alertas silenciados até 14:30" while the master mute holds, else empty.
    QString alert_mute_note() const;
    // The handle's muted badge and the tray's tool tip follow the master mute.
    void show_alert_mute();

    // Panel geometry, slide, screens, drags, menus and tray.
    HudHandle* handle() const override { return _handle; }
    bool expanded() const override { return _expanded; }
    std::optional<QPoint> panel_position() const override { return _panel_position; }
    // Puts the panel where a user's drag would have left it.
    void set_panel_position(QPoint point) { _panel_position = point; }
    void stop_slide() override;
    // The panel's slide in and out.
    QPropertyAnimation* panel_animation() const { return _panel_animation; }
    void toggle_panel();
    void expand_panel();
    void collapse_panel() override;
    void slide_panel(bool expand);
    void finish_slide();
    void keep_notice_above_handle();
    void watch_screen(QScreen* screen);
    void schedule_reposition();
    void reposition();
    void move_handle(QPoint point);
    void finish_handle_drag();
    void move_panel(QPoint point) override;
    void finish_panel_drag() override;
    void save_hud_layout();
    void set_icon_size(int size);
    void reset_hud_position();
    void set_logo_animation(bool enabled);
    QMenu* create_hud_menu(QWidget* parent) override;
    // "Silenciar alertas": 15 minutes, 1 hour or until turned back on.
    QMenu* create_mute_menu(QWidget* parent);
    void setup_tray(const QIcon& icon);

    // True once the network thread has ended (or was never started).
    bool network_finished() const;

    bool update_check_running() const;
    // True from the start of real_close.
    bool quitting() const { return _quitting; }

    // Where alert tones and speech go; tests put a recording double here.
    void set_alert_output(std::shared_ptr<platform::AlertOutput> output) { _alert_output = std::move(output); }
    // Bound on waiting for the network thread at exit.
    std::chrono::milliseconds network_stop_bound() const { return _network_stop_bound; }
    void set_network_stop_bound(std::chrono::milliseconds bound) { _network_stop_bound = bound; }

    DropNotification* notification() const { return _notification; }
    QMenu* handle_menu() const { return _handle_menu; }
    QSystemTrayIcon* tray() const { return _tray; }
    // The event pump's timer.
    QTimer* timer() const { return _timer; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void prompt_update(const events::UpdateAvailable& offer);

private:
    HudHandle* _handle = nullptr;
    DropNotification* _notification = nullptr;
    bool _expanded = false;
    std::optional<QPoint> _panel_position;
    QPropertyAnimation* _panel_animation = nullptr;
    std::shared_ptr<platform::AlertOutput> _alert_output;
    std::chrono::milliseconds _network_stop_bound{6000};
    QMenu* _handle_menu = nullptr;
    QSystemTrayIcon* _tray = nullptr;
    QTimer* _timer = nullptr;
    bool _quitting = false;
};

}  // namespace wvl
