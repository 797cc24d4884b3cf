#include "overlay/party_ui.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "overlay/drop_notification.h"
#include "overlay/party_dialog.h"
#include "overlay/qt_text.h"
#include "overlay/theme.h"

namespace wvl {

PartyPanelMixin::PartyPanelMixin(QWidget* parent) : QMainWindow(parent), _session(new ClientSession(this)) {
    connect(_session, &ClientSession::notice, this, [this](const QString& message) { notify(message); });
    connect(_session, &ClientSession::save_failed, this, [this](const QString& message) {
        if (notification) notification->enqueue(QStringLiteral("Warvel"), message, QStringLiteral("warning"));
    });
    connect(_session, &ClientSession::alerts_cleared, this, [this] {
        if (notification) notification->clear();
    });
    connect(_session, &ClientSession::party_state_changed, this, [this] { update_party_controls(); });
    connect(_session, &ClientSession::roster_cleared, this, [this] { clear_roster(); });
    connect(_session, &ClientSession::reconnect_requested, this, [this] { request_reconnect(); });
}

void PartyPanelMixin::build_party_bar(QBoxLayout* layout) {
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
    if (!party_bar) return;  // the bar is not built yet
    const std::optional<PartyDetails>& party = _session->active_party();
    const bool signed_in = _session->signed_in();
    const bool active = party.has_value();
    create_party_button->setVisible(!active);
    join_party_button->setVisible(!active);
    create_party_button->setEnabled(signed_in);
    join_party_button->setEnabled(signed_in);
    copy_party_button->setVisible(active);
    leave_party_button->setVisible(active);
    copy_party_button->setEnabled(active);
    leave_party_button->setEnabled(active);
    if (active) {
        party_title->setText(q(party->world) + QStringLiteral(" · ") + q(party->hunt));
        party_hint->setText(QStringLiteral("Código da PT: ") + q(display_code(Json(party->code))));
    } else {
        party_title->setText(QStringLiteral("Sua próxima PT começa aqui"));
        party_hint->setText(signed_in ? QStringLiteral("Crie uma PT ou entre com o código dos seus colegas.")
                                       : QStringLiteral("Entre na sua conta para criar uma PT ou usar um convite."));
    }
    if (empty_label) {
        empty_label->setText(active ? QStringLiteral("Sua equipe aparece aqui\nCompartilhe o código com seus colegas.")
                                    : QStringLiteral("Uma PT só para sua equipe\nCada grupo tem cinco vagas e seus próprios alertas."));
    }
}

bool PartyPanelMixin::start_party(const Json& request) { return _session->start_party(request); }

void PartyPanelMixin::leave_party() {
    // Works while the link is down too: the party is still shown then.
    _session->set_signed_in(true);
    start_party(Json{{"action", "lobby"}});
}

void PartyPanelMixin::copy_party_code() {
    const std::optional<PartyDetails>& party = _session->active_party();
    if (!party) return;
    QGuiApplication::clipboard()->setText(q(display_code(Json(party->code))));
    notify(QStringLiteral("Código copiado. Envie para os integrantes da sua PT."));
}

void PartyPanelMixin::party_dialog(const QString& action) {
    if (!_session->signed_in()) return;
    PartyDialog dialog(this, action, _session->config().record(), [this](const Json& request) { return start_party(request); });
    dialog.exec();
}

}  // namespace wvl
