#include "overlay/party_ui.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "app/paths.h"
#include "overlay/drop_notification.h"
#include "overlay/party_dialog.h"
#include "overlay/theme.h"

namespace wvl {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

PartyPanelMixin::PartyPanelMixin(QWidget* parent) : QMainWindow(parent) {}

void PartyPanelMixin::save_config() { save_config_file(config.record(), places().config_path); }

bool PartyPanelMixin::save_config_reporting() {
    try {
        save_config();
        return true;
    } catch (const std::exception& e) {
        const QString message =
            QStringLiteral("Não foi possível salvar a configuração: ") + QString::fromLocal8Bit(e.what());
        if (notification) notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("warning"));
        return false;
    }
}

void PartyPanelMixin::build_party_bar(QBoxLayout* layout) {
    _signed_in = false;
    _active_party.reset();

    party_bar = new QWidget();
    party_bar->setObjectName(QStringLiteral("partyBar"));
    party_bar->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(party_bar);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(7);

    auto* summary = new QHBoxLayout();
    party_title = new QLabel(QStringLiteral("Sua próxima PT começa aqui"));
    party_title->setTextFormat(Qt::PlainText);
    party_title->setWordWrap(true);
    party_title->setStyleSheet(
        QStringLiteral("font-family:'Cinzel';font-size:14px;font-weight:600;color:%1;").arg(COLORS["gold"]));
    room_label = new QLabel(QStringLiteral("— / 5"));
    room_label->setObjectName(QStringLiteral("count"));
    summary->addWidget(party_title, 1);
    summary->addWidget(room_label);
    column->addLayout(summary);

    party_hint = new QLabel(QStringLiteral("Entre na sua conta para criar uma PT ou usar um convite."));
    party_hint->setWordWrap(true);
    party_hint->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    column->addWidget(party_hint);

    auto* buttons = new QHBoxLayout();
    create_party_button = new QPushButton(QStringLiteral("Criar PT"));
    create_party_button->setObjectName(QStringLiteral("primary"));
    join_party_button = new QPushButton(QStringLiteral("Entrar com código"));
    copy_party_button = new QPushButton(QStringLiteral("Copiar código"));
    leave_party_button = new QPushButton(QStringLiteral("Sair da PT"));
    for (QPushButton* b : {create_party_button, join_party_button, copy_party_button, leave_party_button}) {
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b);
    }
    connect(create_party_button, &QPushButton::clicked, this, [this] { party_dialog(QStringLiteral("create")); });
    connect(join_party_button, &QPushButton::clicked, this, [this] { party_dialog(QStringLiteral("join")); });
    connect(copy_party_button, &QPushButton::clicked, this, [this] { copy_party_code(); });
    connect(leave_party_button, &QPushButton::clicked, this, [this] { leave_party(); });
    column->addLayout(buttons);

    layout->addWidget(party_bar);
    update_party_controls();
}

void PartyPanelMixin::update_party_controls() {
    const bool active = _active_party.has_value();
    create_party_button->setVisible(!active);
    join_party_button->setVisible(!active);
    create_party_button->setEnabled(_signed_in);
    join_party_button->setEnabled(_signed_in);
    copy_party_button->setVisible(active);
    leave_party_button->setVisible(active);
    copy_party_button->setEnabled(active);
    leave_party_button->setEnabled(active);
    if (active) {
        party_title->setText(q(_active_party->world) + QStringLiteral(" · ") + q(_active_party->hunt));
        party_hint->setText(QStringLiteral("Código da PT: ") + q(display_code(Json(_active_party->code))));
    } else {
        party_title->setText(QStringLiteral("Sua próxima PT começa aqui"));
        party_hint->setText(_signed_in ? QStringLiteral("Crie uma PT ou entre com o código dos seus colegas.")
                                       : QStringLiteral("Entre na sua conta para criar uma PT ou usar um convite."));
    }
    if (empty_label) {
        empty_label->setText(active ? QStringLiteral("Sua equipe aparece aqui\nCompartilhe o código com seus colegas.")
                                    : QStringLiteral("Uma PT só para sua equipe\nCada grupo tem cinco vagas e seus próprios alertas."));
    }
}

void PartyPanelMixin::receive_party(const Json& value) {
    std::optional<PartyDetails> party;
    if (!value.is_null()) party = party_details(value);  // a malformed party changes nothing
    _active_party = party;
    config.modify([&](ClientConfig& c) {
        if (party) {
            c.party = PartyRequest::join(party->code);
            c.last_world = party->world;
            c.last_hunt = party->hunt;
        } else {
            c.party = PartyRequest::lobby();
        }
    });
    update_party_controls();  // the screen is right even when the write below fails
    save_config();
}

bool PartyPanelMixin::start_party(const Json& request) {
    if (!_signed_in) {
        notify(QStringLiteral("Entre na sua conta para escolher uma PT."));
        return false;
    }
    PartyRequest validated;
    try {
        validated = party_request(request);
    } catch (const ValidationError& e) {
        notify(QString::fromUtf8(e.what()));
        return false;
    }
    ClientConfig next = config.record();
    next.party = validated;
    next.generation += 1;
    config.replace(std::move(next));
    _active_party.reset();
    _signed_in = false;
    last_lag_alert.clear();
    if (notification) notification->clear();
    save_config_reporting();
    clear_roster();
    update_party_controls();
    request_reconnect();
    return true;
}

void PartyPanelMixin::leave_party() {
    // Works while the link is down too: the party is still shown then.
    _signed_in = true;
    start_party(Json{{"action", "lobby"}});
}

void PartyPanelMixin::copy_party_code() {
    if (!_active_party) return;
    QGuiApplication::clipboard()->setText(q(display_code(Json(_active_party->code))));
    notify(QStringLiteral("Código copiado. Envie para os integrantes da sua PT."));
}

void PartyPanelMixin::party_dialog(const QString& action) {
    if (!_signed_in) return;
    PartyDialog dialog(this, action, config.record(), [this](const Json& request) { return start_party(request); });
    dialog.exec();
}

}  // namespace wvl
