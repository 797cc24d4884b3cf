#pragma once

// The party part of the panel: the bar under the header that names the party
// or invites the user to make one, its four buttons and the create/join
// dialog. A party change is never a message of its own: the session's stored
// request changes, the generation goes up and the link reconnects.

#include <QMainWindow>
#include <QString>

#include <optional>

#include "app/client_session.h"

class QBoxLayout;
class QLabel;
class QPushButton;

namespace wvl {

class DropNotification;

class PartyPanelMixin : public QMainWindow {
    Q_OBJECT
public:
    explicit PartyPanelMixin(QWidget* parent = nullptr);

    // The client's state; the panel shows it and asks it for changes.
    ClientSession& session() const { return *_session; }

    void build_party_bar(QBoxLayout* layout);
    void update_party_controls();
    bool start_party(const Json& request);
    void leave_party();
    void copy_party_code();
    void party_dialog(const QString& action);

    virtual void notify(const QString& message) = 0;
    virtual void clear_roster() = 0;
    // Asks the network thread to leave the session and sign in anew.
    virtual void request_reconnect() = 0;

    DropNotification* notification = nullptr;

    QWidget* party_bar = nullptr;
    QLabel* party_title = nullptr;
    QLabel* room_label = nullptr;
    QLabel* party_hint = nullptr;
    QPushButton* create_party_button = nullptr;
    QPushButton* join_party_button = nullptr;
    QPushButton* copy_party_button = nullptr;
    QPushButton* leave_party_button = nullptr;
    QLabel* empty_label = nullptr;  // created by the dashboard, texts set here

private:
    ClientSession* _session;
};

}  // namespace wvl
