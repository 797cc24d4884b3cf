#pragma once

// The panel window itself: the view of the client session. It owns the HUD
// handle, the drop notification, the tray icon, the network thread and the
// timers; the session (configuration, event queue, sign-in and party state)
// tells it what to show.

#include <QPoint>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

#include "app/platform/alert_output.h"
#include "core/repeated_failure_log.h"
#include "overlay/dashboard.h"
#include "updates/update_checker.h"

class QMenu;
class QScreen;

namespace wvl {

class NetworkThread;

class MainWindow : public DashboardMixin {
    Q_OBJECT
public:
    // Builds the whole window in its fixed order. Windows that override
    // load_config or check_updates are built through create(), since C++
    // does not dispatch to an override from a base constructor.
    template <class Window = MainWindow>
    static std::unique_ptr<Window> create() {
        auto window = std::unique_ptr<Window>(new Window());
        window->construct();
        return window;
    }
    // Only the QMainWindow base; construct() builds the rest.
    MainWindow();
    ~MainWindow() override;

    virtual ClientConfig load_config();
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

    // Sign-in and sign-out.
    void save_settings() override;
    void logout_account() override;

    // Panel geometry, slide, screens, drags, menus and tray.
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

    void request_reconnect() override;
    // True once the network thread has ended (or was never started).
    bool network_finished() const;

    // At most one update check at a time; holds `update_check_running`.
    std::unique_ptr<UpdateChecker> update_checker;
    bool update_check_running() const;
    // True from the start of real_close.
    bool quitting() const { return _quitting; }
    // Where alert tones and speech go; tests put a recording double here.
    std::shared_ptr<platform::AlertOutput> alert_output;
    // Bound on waiting for the network thread at exit.
    std::chrono::milliseconds network_stop_bound{6000};

    // The network thread's log lines pass through it; shared because the
    // thread may outlive the window when it does not end in time at exit.
    std::shared_ptr<RepeatedFailureLog> link_log;
    std::unique_ptr<NetworkThread> network;
    QMenu* handle_menu = nullptr;
    QSystemTrayIcon* tray = nullptr;
    QTimer* timer = nullptr;
    QTimer* update_timer = nullptr;

protected:
    // The construction steps after the QMainWindow base.
    void construct();
    void closeEvent(QCloseEvent* event) override;
    virtual void prompt_update(const events::UpdateAvailable& offer);

private:
    bool _quitting = false;
};

}  // namespace wvl
