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
#include <utility>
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
    explicit DashboardMixin(ClientSession& session, QWidget* parent = nullptr);

    void build_ui();
    void toggle_settings();
    void apply_settings();
    // "Entrar": the form's values become the session's sign-in candidate.
    void save_settings();
    // "Sair da conta": signed out, the password field emptied, the form shown.
    void logout_account();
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
    int settings_height(int panel_width) const;
    void refresh_size();

    // Provided by the main window.
    virtual HudHandle* handle() const = 0;
    // True while the panel is out (or sliding out).
    virtual bool expanded() const = 0;
    // Where the user put the panel, if anywhere.
    virtual std::optional<QPoint> panel_position() const = 0;
    virtual void stop_slide() = 0;
    virtual void collapse_panel() = 0;
    virtual void real_close() = 0;
    virtual void show_alert(const QString& title, const QString& message, bool critical) = 0;
    virtual void open_log() = 0;
    virtual void check_updates(bool manual) = 0;
    virtual void move_panel(QPoint point) = 0;
    virtual void finish_panel_drag() = 0;
    virtual QMenu* create_hud_menu(QWidget* parent) = 0;

    // Opens an address in the desktop browser; the self-check swaps in a
    // recorder for a moment. Returns the opener it replaces.
    std::function<bool(const QUrl&)> set_url_opener(std::function<bool(const QUrl&)> opener) {
        return std::exchange(_url_opener, std::move(opener));
    }

    // The cards on show, by member name.
    const std::map<QString, PlayerCard*>& rows() const { return _rows; }
    QPushButton* exit_button() const { return _exit_button; }
    QLabel* account_label() const { return _account_label; }
    QFrame* settings_frame() const { return _settings_frame; }
    QLineEdit* email_input() const { return _email_input; }
    QLineEdit* name_input() const { return _name_input; }
    QLineEdit* secret_input() const { return _secret_input; }
    QCheckBox* show_secret() const { return _show_secret; }
    QPushButton* create_account_button() const { return _create_account_button; }
    QVBoxLayout* roster_layout() const { return _roster_layout; }
    QLabel* status_label() const { return _status_label; }
    QPushButton* footer_menu_button() const { return _footer_menu_button; }
    QDialog* party_history_dialog() const;

private:
    std::function<bool(const QUrl&)> _url_opener;
    std::map<QString, PlayerCard*> _rows;
    QWidget* _header = nullptr;
    QPushButton* _settings_button = nullptr;
    QPushButton* _exit_button = nullptr;
    WindowDrag* _panel_drag = nullptr;
    QLabel* _account_label = nullptr;
    QFrame* _settings_frame = nullptr;
    QFormLayout* _settings_form = nullptr;
    QLineEdit* _email_input = nullptr;
    QLineEdit* _name_input = nullptr;
    QLineEdit* _secret_input = nullptr;
    QCheckBox* _show_secret = nullptr;
    QPushButton* _create_account_button = nullptr;
    QLabel* _account_help = nullptr;
    QScrollArea* _scroll = nullptr;
    QWidget* _roster_widget = nullptr;
    QVBoxLayout* _roster_layout = nullptr;
    QLabel* _status_label = nullptr;
    QLabel* _latency_label = nullptr;
    QPushButton* _footer_menu_button = nullptr;
    // Clears itself when the window goes: the dialog is a child that may be
    // destroyed while this object is being taken apart.
    QPointer<QDialog> _party_history_dialog;
    // True while the account line describes a connected account.
    bool _account_line_connected = false;
};

}  // namespace wvl
