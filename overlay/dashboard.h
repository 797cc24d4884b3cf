#pragma once

// The panel's contents: header and drag surface, party bar, account line,
// sign-in form, the roster of player cards and the footer. Also the panel's
// size and place, computed from what is shown.

#include <QPoint>
#include <QPointer>
#include <QPropertyAnimation>
#include <QRect>
#include <QUrl>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "overlay/party_ui.h"

class QCheckBox;
class QDialog;
class QFormLayout;
class QFrame;
class QLineEdit;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace wvl {

class HudHandle;
class PlayerCard;
class WindowDrag;

// The sign-up page on the service's web host.
QString signup_url();

class DashboardMixin : public PartyPanelMixin {
    Q_OBJECT
public:
    explicit DashboardMixin(QWidget* parent = nullptr);

    void build_ui();
    void toggle_settings();
    void apply_settings();
    void open_signup();
    void open_portal_url(const QString& address);
    void clear_roster() override;
    // Throws std::invalid_argument for a malformed roster, before any card changes.
    void render_roster(const Json& players);
    void render_roster(const std::vector<PlayerView>& players);
    // Brings every card's muted mark and count of losses up to date.
    void refresh_alert_marks();
    // "Histórico da PT": the session's last alerts, newest first.
    void show_party_history();

    // Shows the account line; `describes_connection` when it names the
    // connected account, so that losing the link hides it again.
    void show_account_line(const QString& text, bool describes_connection);

    QRect hud_area() const;
    QRect panel_rect() const;
    void refresh_size();

    // Provided by the main window.
    virtual void collapse_panel() = 0;
    virtual void real_close() = 0;
    virtual void show_alert(const QString& title, const QString& message, bool critical) = 0;
    virtual void open_log() = 0;
    virtual void check_updates(bool manual) = 0;
    virtual void save_settings() = 0;
    virtual void logout_account() = 0;
    virtual void move_panel(QPoint point) = 0;
    virtual void finish_panel_drag() = 0;
    virtual QMenu* create_hud_menu(QWidget* parent) = 0;

    // Opens an address in the desktop browser; the self-check swaps in a recorder.
    std::function<bool(const QUrl&)> url_opener;

    std::map<QString, PlayerCard*> rows;
    bool expanded = false;
    QPropertyAnimation* panel_animation = nullptr;
    std::optional<QPoint> panel_position;
    HudHandle* handle = nullptr;

    QWidget* header = nullptr;
    QPushButton* settings_button = nullptr;
    QPushButton* exit_button = nullptr;
    WindowDrag* panel_drag = nullptr;
    QLabel* account_label = nullptr;
    QFrame* settings_frame = nullptr;
    QFormLayout* settings_form = nullptr;
    QLineEdit* email_input = nullptr;
    QLineEdit* name_input = nullptr;
    QLineEdit* secret_input = nullptr;
    QCheckBox* show_secret = nullptr;
    QPushButton* create_account_button = nullptr;
    QLabel* account_help = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* roster_widget = nullptr;
    QVBoxLayout* roster_layout = nullptr;
    QLabel* status_label = nullptr;
    QLabel* latency_label = nullptr;
    QPushButton* footer_menu_button = nullptr;
    // Clears itself when the window goes: the dialog is a child that may be
    // destroyed while this object is being taken apart.
    QPointer<QDialog> party_history_dialog;

private:
    // True while the account line describes a connected account.
    bool _account_line_connected = false;
};

}  // namespace wvl
