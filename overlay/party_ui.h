#pragma once

// The party part of the panel: the bar under the header that names the party
// or invites the user to make one, its four buttons and the create/join
// dialog. A party change is never a message of its own: the stored request
// changes, the generation goes up and the link reconnects.

#include <QMainWindow>
#include <QString>

#include <optional>

#include "app/alerts.h"
#include "app/client_config.h"
#include "link/parties.h"

class QBoxLayout;
class QLabel;
class QPushButton;

namespace wvl {

class DropNotification;

class PartyPanelMixin : public QMainWindow {
    Q_OBJECT
public:
    explicit PartyPanelMixin(QWidget* parent = nullptr);

    void build_party_bar(QBoxLayout* layout);
    void update_party_controls();
    // The party of a `party_ready` event, or null for the lobby. Throws
    // ValidationError for a malformed party and then changes nothing.
    void receive_party(const Json& value);
    bool start_party(const Json& request);
    void leave_party();
    void copy_party_code();
    void party_dialog(const QString& action);

    // Writes the record to config.json; throws std::system_error on failure.
    void save_config();
    // The same for user actions: a failed write is shown as a warning and the
    // action goes on with the new values kept in memory. True when written.
    bool save_config_reporting();

    virtual void notify(const QString& message) = 0;
    virtual void clear_roster() = 0;
    // Asks the network thread to leave the session and sign in anew.
    virtual void request_reconnect() = 0;

    // Owned by the window on the GUI thread; the network thread reads copies.
    ConfigStore config;
    // Per-player time of the last lag alert that went out.
    LagAlertSpacing last_lag_alert;
    DropNotification* notification = nullptr;

    bool _signed_in = false;
    std::optional<PartyDetails> _active_party;

    QWidget* party_bar = nullptr;
    QLabel* party_title = nullptr;
    QLabel* room_label = nullptr;
    QLabel* party_hint = nullptr;
    QPushButton* create_party_button = nullptr;
    QPushButton* join_party_button = nullptr;
    QPushButton* copy_party_button = nullptr;
    QPushButton* leave_party_button = nullptr;
    QLabel* empty_label = nullptr;  // created by the dashboard, texts set here
};

}  // namespace wvl
