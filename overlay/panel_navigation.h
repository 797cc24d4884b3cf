#pragma once

// Where the panel and its handle are, and how the user moves between them:
// the slide between the handle and the open panel, screen changes, the
// handle's and the panel's drags, the saved HUD layout, the size-and-position
// menu and the tray. The panel window owns it and forwards to it.

#include <QObject>
#include <QPoint>

#include <optional>

class QIcon;
class QMenu;
class QPropertyAnimation;
class QScreen;
class QSystemTrayIcon;
class QWidget;

namespace wvl {

class ClientSession;
class DashboardMixin;
class DropNotification;
class HudHandle;

class PanelNavigation : public QObject {
    Q_OBJECT
public:
    // Places the panel where the session's saved HUD layout put it, gives the
    // handle its drags and its menu, and follows the screens. All four must
    // outlive this object.
    PanelNavigation(DashboardMixin& panel, HudHandle& handle, DropNotification& notification, ClientSession& session);

    // True while the panel is out (or sliding out).
    bool expanded() const { return _expanded; }
    // Where the user put the panel, if anywhere.
    std::optional<QPoint> panel_position() const { return _panel_position; }
    // Puts the panel where a user's drag would have left it.
    void set_panel_position(QPoint point) { _panel_position = point; }

    // The panel's slide in and out.
    QPropertyAnimation* panel_animation() const { return _panel_animation; }
    void stop_slide();
    void toggle_panel();
    void expand_panel();
    void collapse_panel();
    void slide_panel(bool expand);
    void finish_slide();
    void keep_notice_above_handle();

    void watch_screen(QScreen* screen);
    void schedule_reposition();
    void reposition();

    void move_handle(QPoint point);
    void finish_handle_drag();
    void move_panel(QPoint point);
    void finish_panel_drag();

    void save_hud_layout();
    void set_icon_size(int size);
    void reset_hud_position();
    void set_logo_animation(bool enabled);
    // "Ícone e posição": logo animation, icon size, back to the top.
    QMenu* create_hud_menu(QWidget* parent);

    // "Abrir", "Verificar atualização", the HUD and mute menus, "Sair".
    void setup_tray(const QIcon& icon);
    // The handle's muted badge and the tray's tool tip follow the master mute.
    void show_alert_mute();

    // The window is closing: the slide stops and nothing moves any more.
    void stop();

    QMenu* handle_menu() const { return _handle_menu; }
    QSystemTrayIcon* tray() const { return _tray; }

private:
    DashboardMixin& _panel;
    HudHandle& _handle;
    DropNotification& _notification;
    ClientSession& _session;
    bool _expanded = false;
    std::optional<QPoint> _panel_position;
    QPropertyAnimation* _panel_animation = nullptr;
    QMenu* _handle_menu = nullptr;
    QSystemTrayIcon* _tray = nullptr;
    bool _stopped = false;
};

}  // namespace wvl
