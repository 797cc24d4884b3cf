#pragma once

// The party part of the panel: the bar under the header that names the party
// or invites the user to make one, its four buttons and the create/join
// dialog. A party change is never a message of its own: the session's stored
// request changes, the generation goes up and the link reconnects.

#include <QMainWindow>
#include <QString>

#include <optional>

#include "app/session/client_session.h"

class QBoxLayout;
class QLabel;
class QPushButton;

namespace wvl {

class PartyPanelMixin : public QMainWindow {
    Q_OBJECT
public:
    // The session is made, loaded and kept alive by the window's owner.
    explicit PartyPanelMixin(ClientSession& session, QWidget* parent = nullptr);

    // The client's state; the panel shows it and asks it for changes.
    ClientSession& session() const { return *_session; }

    void build_party_bar(QBoxLayout* layout);
    void update_party_controls();
    bool start_party(const Json& request);
    void leave_party();
    void copy_party_code();
    void party_dialog(const QString& action);

    // The roster's placeholder while no card is shown; its text follows the
    // party. The dashboard places it.
    QLabel* make_empty_label();

    virtual void notify(const QString& message) = 0;
    virtual void clear_roster() = 0;

    QWidget* party_bar() const { return _party_bar; }
    QLabel* party_title() const { return _party_title; }
    QLabel* room_label() const { return _room_label; }
    QLabel* party_hint() const { return _party_hint; }
    QPushButton* create_party_button() const { return _create_party_button; }
    QPushButton* join_party_button() const { return _join_party_button; }
    QPushButton* copy_party_button() const { return _copy_party_button; }
    QPushButton* leave_party_button() const { return _leave_party_button; }
    QLabel* empty_label() const { return _empty_label; }

private:
    ClientSession* _session;
    QWidget* _party_bar = nullptr;
    QLabel* _party_title = nullptr;
    QLabel* _room_label = nullptr;
    QLabel* _party_hint = nullptr;
    QPushButton* _create_party_button = nullptr;
    QPushButton* _join_party_button = nullptr;
    QPushButton* _copy_party_button = nullptr;
    QPushButton* _leave_party_button = nullptr;
    QLabel* _empty_label = nullptr;
};

}  // namespace wvl
