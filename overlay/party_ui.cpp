/*
 * Provides the party section of the main window: a bar with title, hint and four buttons, and the
 * label for an empty roster. The session holds the state; its signals lead to
 * update_party_controls, which redraws the bar from that state. User actions go the other way, as
 * JSON requests through start_party to the session, and do not touch the widgets themselves. The
 * session must outlive this window's use of it, since only a pointer is kept.
 */
#include "overlay/party_ui.h"

#include <QApplication>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>

#include "overlay/party_dialog.h"
#include "overlay/qt_text.h"
#include "overlay/theme.h"

namespace wvl {

PartyPanelMixin::PartyPanelMixin(ClientSession& session, QWidget* parent) : QMainWindow(parent), _session(&session) {
    // Connected before the bar exists, so a party change may arrive early; update_party_controls
    // returns at once in that case.
    connect(_session, &ClientSession::notice, this, [this](const QString& message) { notify(message); });
    connect(_session, &ClientSession::party_state_changed, this, [this] { update_party_controls(); });
    connect(_session, &ClientSession::roster_cleared, this, [this] { clear_roster(); });
}

void PartyPanelMixin::build_party_bar(QBoxLayout* layout) {
    _party_bar = new QWidget();
    _party_bar->setObjectName(QStringLiteral("partyBar"));
    // Lets the style sheet paint a background on this plain widget.
    _party_bar->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(_party_bar);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(7);

    auto* summary = new QHBoxLayout();
    _party_title = new QLabel(QStringLiteral("Sua próxima PT começa aqui"));
    // The title later shows the party's world and hunt, which are free text; as plain text, any
    // markup in them appears literally.
    _party_title->setTextFormat(Qt::PlainText);
    _party_title->setWordWrap(true);
    _party_title->setStyleSheet(
        QStringLiteral("font-family:'Cinzel';font-size:14px;font-weight:600;color:%1;").arg(COLORS["gold"]));
    _room_label = new QLabel(QStringLiteral("— / 5"));
    _room_label->setObjectName(QStringLiteral("count"));
    summary->addWidget(_party_title, 1);
    summary->addWidget(_room_label);
    column->addLayout(summary);

    _party_hint = new QLabel(QStringLiteral("Entre na sua conta para criar uma PT ou usar um convite."));
    _party_hint->setWordWrap(true);
    _party_hint->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    column->addWidget(_party_hint);

    auto* buttons = new QHBoxLayout();
    _create_party_button = new QPushButton(QStringLiteral("Criar PT"));
    _create_party_button->setObjectName(QStringLiteral("primary"));
    _join_party_button = new QPushButton(QStringLiteral("Entrar com código"));
    _copy_party_button = new QPushButton(QStringLiteral("Copiar código"));
    _leave_party_button = new QPushButton(QStringLiteral("Sair da PT"));
    for (QPushButton* b : {_create_party_button, _join_party_button, _copy_party_button, _leave_party_button}) {
        b->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(b);
    }
    connect(_create_party_button, &QPushButton::clicked, this, [this] { party_dialog(QStringLiteral("create")); });
    connect(_join_party_button, &QPushButton::clicked, this, [this] { party_dialog(QStringLiteral("join")); });
    connect(_copy_party_button, &QPushButton::clicked, this, [this] { copy_party_code(); });
    connect(_leave_party_button, &QPushButton::clicked, this, [this] { leave_party(); });
    column->addLayout(buttons);

    layout->addWidget(_party_bar);
    // Sets which buttons show and which texts apply, since until now all four buttons are in the
    // bar with their starting state.
    update_party_controls();
}

// Derives the whole bar from the session, so it can be called at any time and as often as needed.
// Without a party the create and join buttons show, enabled only when signed in; with one, copy
// and leave replace them whatever the sign-in state. A party with world "Auroria" and hunt "Norte"
// gets the title "Auroria · Norte".
void PartyPanelMixin::update_party_controls() {
    if (!_party_bar) return;  // the bar is not built yet
    const std::optional<PartyDetails>& party = _session->active_party();
    const bool signed_in = _session->signed_in();
    const bool active = party.has_value();
    _create_party_button->setVisible(!active);
    _join_party_button->setVisible(!active);
    _create_party_button->setEnabled(signed_in);
    _join_party_button->setEnabled(signed_in);
    _copy_party_button->setVisible(active);
    _leave_party_button->setVisible(active);
    _copy_party_button->setEnabled(active);
    _leave_party_button->setEnabled(active);
    if (active) {
        _party_title->setText(q(party->world) + QStringLiteral(" · ") + q(party->hunt));
        _party_hint->setText(QStringLiteral("Código da PT: ") + q(display_code(Json(party->code))));
    } else {
        _party_title->setText(QStringLiteral("Sua próxima PT começa aqui"));
        _party_hint->setText(signed_in ? QStringLiteral("Crie uma PT ou entre com o código dos seus colegas.")
                                       : QStringLiteral("Entre na sua conta para criar uma PT ou usar um convite."));
    }
    // The empty label is made separately from the bar and may not exist yet.
    if (_empty_label) {
        _empty_label->setText(
            active ? QStringLiteral("Sua equipe aparece aqui\nCompartilhe o código com seus colegas.")
                   : QStringLiteral("Uma PT só para sua equipe\nCada grupo tem cinco vagas e seus próprios alertas."));
    }
}

// Creates the label without a parent and returns it for the caller to place in a layout. Its first
// text stays until the next update_party_controls, which swaps it for one that fits the party
// state.
QLabel* PartyPanelMixin::make_empty_label() {
    _empty_label = new QLabel(QStringLiteral("Sua equipe aparece aqui\nConecte-se para acompanhar os jogadores."));
    _empty_label->setObjectName(QStringLiteral("empty"));
    _empty_label->setAlignment(Qt::AlignCenter);
    _empty_label->setWordWrap(true);
    return _empty_label;
}

// The session's answer is passed back because PartyDialog closes on true and stays open on false.
bool PartyPanelMixin::start_party(const Json& request) { return _session->start_party(request); }

void PartyPanelMixin::leave_party() {
    // Works while the link is down too: the party is still shown then.
    _session->set_signed_in(true);
    // Leaving is a request like creating or joining, with the action "lobby" and no further
    // fields. The result is ignored here; the bar changes when the session reports a new party
    // state.
    start_party(Json{{"action", "lobby"}});
}

void PartyPanelMixin::copy_party_code() {
    const std::optional<PartyDetails>& party = _session->active_party();
    // Without a party there is no code, so the clipboard keeps its content and no notice appears.
    if (!party) return;
    // Copies the code in the same display form that the hint shows.
    QGuiApplication::clipboard()->setText(q(display_code(Json(party->code))));
    notify(QStringLiteral("Código copiado. Envie para os integrantes da sua PT."));
}

// Does nothing when signed out. The dialog lives on the stack and exec returns only once it is
// closed, so the callback's captured this is used only during this call. The configuration record
// supplies the defaults for the fields.
void PartyPanelMixin::party_dialog(const QString& action) {
    if (!_session->signed_in()) return;
    PartyDialog dialog(this, action, _session->config().record(),
                       [this](const Json& request) { return start_party(request); });
    dialog.exec();
}

}  // namespace wvl
