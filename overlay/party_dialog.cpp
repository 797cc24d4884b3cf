/*
 * Builds one of two small forms, chosen by the action, and turns what was typed into a JSON
 * request. Pressing OK runs accept_step, which checks the request with party_request and then
 * passes it to the caller's callback. The dialog closes as accepted only if that callback returns
 * true.
 */
#include "overlay/party_dialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <stdexcept>

#include "core/settings.h"
#include "core/text.h"
#include "overlay/theme.h"

namespace wvl {

PartyDialog::PartyDialog(QWidget* parent, const QString& action, const ClientConfig& config, StartParty start_party)
    : QDialog(parent), _action(action), _start_party(std::move(start_party)) {
    // Anything other than "create" gives the join form; accept_step tests the same word, so it
    // reads only fields that were built. The fields of the other form stay null.
    const bool create = action == QLatin1String("create");
    setWindowTitle(create ? QStringLiteral("Criar PT") : QStringLiteral("Entrar com código"));
    setMinimumWidth(355);
    if (parent) setStyleSheet(parent->styleSheet());

    auto* form = new QFormLayout(this);
    form->setContentsMargins(20, 20, 20, 20);
    form->setSpacing(12);

    auto* hint = new QLabel(
        create ? QStringLiteral("Escolha o mundo e a hunt. Seus colegas entrarão pelo código.")
               : QStringLiteral("Peça o código a alguém da PT. O mundo e a hunt serão preenchidos automaticamente."));
    hint->setWordWrap(true);
    form->addRow(hint);

    if (create) {
        _world = new QLineEdit(QString::fromStdString(config.last_world.value_or("")));
        _world->setMaxLength(40);
        _world->setPlaceholderText(QStringLiteral("Ex.: Auroria"));
        form->addRow(QStringLiteral("Mundo"), _world);
        _hunt = new QComboBox();
        _hunt->setEditable(true);
        for (auto room : ROOMS) _hunt->addItem(QString::fromUtf8(room.data(), qsizetype(room.size())));
        _hunt->lineEdit()->setMaxLength(60);
        // The last hunt wins if one is stored, then a non-empty room name, then the first of
        // ROOMS. The box is editable, so a stored hunt that is not in the list still shows.
        std::string hunt = config.last_hunt ? *config.last_hunt
                                            : (!config.room_name.empty() ? config.room_name : std::string(ROOMS[0]));
        _hunt->setCurrentText(QString::fromStdString(hunt));
        form->addRow(QStringLiteral("Hunt"), _hunt);
    } else {
        _code = new QLineEdit();
        _code->setMaxLength(24);
        _code->setPlaceholderText(QStringLiteral("Ex.: ABCD-2345"));
        form->addRow(QStringLiteral("Código da PT"), _code);
    }

    _error = new QLabel();
    _error->setWordWrap(true);
    _error->setStyleSheet(QStringLiteral("color:%1;").arg(COLORS["critical"]));
    form->addRow(_error);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    _ok = buttons->button(QDialogButtonBox::Ok);
    _ok->setText(create ? QStringLiteral("Criar PT") : QStringLiteral("Entrar na PT"));
    _ok->setObjectName(QStringLiteral("primary"));
    _ok->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Cancelar"));
    // Connected to accept_step, not to accept, so that OK alone does not close the dialog.
    connect(buttons, &QDialogButtonBox::accepted, this, &PartyDialog::accept_step);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    form->addRow(buttons);
}

void PartyDialog::accept_step() {
    // Texts go as typed; the party rules normalise them. A fresh request id on
    // every press makes a second try a new request.
    if (_action == QLatin1String("create")) {
        // The request is stored before it is checked, so last_request also holds one that was
        // refused.
        _last_request = Json{{"action", "create"},
                             {"world", _world->text().toStdString()},
                             {"hunt", _hunt->currentText().toStdString()},
                             {"request_id", uuid4_hex()}};
    } else {
        _last_request = Json{{"action", "join"}, {"code", _code->text().toStdString()}};
    }
    try {
        // Called only for its check: the result is dropped, and a ValidationError becomes the
        // message shown. Other exceptions are not caught here.
        party_request(_last_request);
    } catch (const ValidationError& e) {
        _error->setText(QString::fromUtf8(e.what()));
        return;
    }
    // On false the dialog stays open with the typed text, ready for another press.
    if (_start_party(_last_request)) accept();
}

}  // namespace wvl
