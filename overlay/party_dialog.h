#pragma once

// The modal dialog in which a party is created (world and hunt) or joined
// (invite code). OK validates what was typed and hands the request on; the
// dialog stays open with the message under the fields when it is refused.

#include <QDialog>

#include <functional>

#include "app/session/client_config.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace wvl {

class PartyDialog : public QDialog {
    Q_OBJECT
public:
    using StartParty = std::function<bool(const Json& request)>;

    // `action` is "create" or "join"; the defaults come from the configuration.
    PartyDialog(QWidget* parent, const QString& action, const ClientConfig& config, StartParty start_party);

    QLineEdit* world_input() const { return _world; }
    QComboBox* hunt_input() const { return _hunt; }
    QLineEdit* code_input() const { return _code; }
    QLabel* error_label() const { return _error; }
    QPushButton* ok_button() const { return _ok; }
    // The request built at the last press of OK.
    const Json& last_request() const { return _last_request; }

    void accept_step();

private:
    QString _action;
    StartParty _start_party;
    QLineEdit* _world = nullptr;
    QComboBox* _hunt = nullptr;
    QLineEdit* _code = nullptr;
    QLabel* _error = nullptr;
    QPushButton* _ok = nullptr;
    Json _last_request;
};

}  // namespace wvl
