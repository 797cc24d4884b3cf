#pragma once

// The panel window itself: the view of a client session it is handed. It
// owns the HUD handle, the drop notification, the panel's navigation (which
// holds the tray) and the pump's timer; the session (configuration, event
// queue, workers, sign-in and party state) tells it what to show.

#include <QPoint>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>
#include <memory>

#include "overlay/dashboard.h"
#include "overlay/panel_navigation.h"

class QMenu;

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

    // Alerts. An alert in full (the alarm's test): the session sounds it,
    // the window shows it.
    void show_alert(const QString& title, const QString& message, bool critical) override;
    // An alert's notification alone, without tones or speech.
    void show_quiet_alert(const QString& title, const QString& message, bool critical);
    void notify(const QString& message) override;
    // "Alertas silenciados até 14:30" while the master mute holds, else empty.
    QString alert_mute_note() const;

    // Panel geometry, slide, screens, drags, menus and tray: the navigation's.
    HudHandle* handle() const override { return _handle; }
    bool expanded() const override { return _navigation && _navigation->expanded(); }
    std::optional<QPoint> panel_position() const override {
        return _navigation ? _navigation->panel_position() : std::nullopt;
    }
    // Puts the panel where a user's drag would have left it.
    void set_panel_position(QPoint point) { _navigation->set_panel_position(point); }
    void stop_slide() override {
        if (_navigation) _navigation->stop_slide();
    }
    // The panel's slide in and out.
    QPropertyAnimation* panel_animation() const { return _navigation->panel_animation(); }
    void expand_panel() { _navigation->expand_panel(); }
    void collapse_panel() override { _navigation->collapse_panel(); }
    void reposition() { _navigation->reposition(); }
    void move_handle(QPoint point) { _navigation->move_handle(point); }
    void finish_handle_drag() { _navigation->finish_handle_drag(); }
    void move_panel(QPoint point) override { _navigation->move_panel(point); }
    void finish_panel_drag() override { _navigation->finish_panel_drag(); }
    void set_icon_size(int size) { _navigation->set_icon_size(size); }
    void reset_hud_position() { _navigation->reset_hud_position(); }
    void set_logo_animation(bool enabled) { _navigation->set_logo_animation(enabled); }
    QMenu* create_hud_menu(QWidget* parent) override { return _navigation->create_hud_menu(parent); }

    // True once the network thread has ended (or was never started).
    bool network_finished() const;

    bool update_check_running() const;
    // True from the start of real_close.
    bool quitting() const { return _quitting; }

    // Bound on waiting for the network thread at exit.
    std::chrono::milliseconds network_stop_bound() const { return _network_stop_bound; }
    void set_network_stop_bound(std::chrono::milliseconds bound) { _network_stop_bound = bound; }

    DropNotification* notification() const { return _notification; }
    QMenu* handle_menu() const { return _navigation->handle_menu(); }
    QSystemTrayIcon* tray() const { return _navigation->tray(); }
    // The event pump's timer: PUMP_MS while records come in, IDLE_PUMP_MS
    // after IDLE_AFTER_EMPTY_RUNS runs in a row found the queue empty.
    QTimer* timer() const { return _timer; }
    static constexpr int PUMP_MS = 80;
    static constexpr int IDLE_PUMP_MS = 1000;
    static constexpr int IDLE_AFTER_EMPTY_RUNS = 3;

protected:
    void closeEvent(QCloseEvent* event) override;
    void prompt_update(const events::UpdateAvailable& offer);

private:
    void wake_pump();

    HudHandle* _handle = nullptr;
    DropNotification* _notification = nullptr;
    std::unique_ptr<PanelNavigation> _navigation;
    std::chrono::milliseconds _network_stop_bound{6000};
    QTimer* _timer = nullptr;
    int _empty_runs = 0;
    std::atomic<bool> _pump_idle{false};  // read by the workers' wake-up
    bool _quitting = false;
};

}  // namespace wvl
