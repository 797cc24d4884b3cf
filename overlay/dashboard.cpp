/*
 * Builds the expanded panel of the overlay and keeps it in step with the client session. Session
 * signals connected in the constructor write into widgets that build_ui() creates, so build_ui()
 * has to run before the session emits any of them. User input goes the other way: the sign-in form
 * becomes a candidate configuration for the session, and a card's mute request is passed on to it.
 * Roster updates reuse one card per player name, kept in `_rows`. Changes of content end in
 * refresh_size(), which takes the new geometry from panel_rect() and does nothing while the panel
 * is collapsed or being dragged.
 */
#include "overlay/dashboard.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core/settings.h"
#include "overlay/hud_handle.h"
#include "overlay/ornate_frame.h"
#include "overlay/party_history_dialog.h"
#include "overlay/player_card.h"
#include "overlay/screen_geometry.h"
#include "overlay/theme.h"
#include "overlay/window_drag.h"

namespace wvl {

// Built from the configured host, whose length is passed explicitly so that it need not end in a
// null character. open_portal_url() compares against this exact string, so both sides must come
// from here.
QString signup_url() {
    return QStringLiteral("https://") + QString::fromUtf8(WEB_HOST.data(), qsizetype(WEB_HOST.size())) +
           QStringLiteral("/conta/cadastro");
}

DashboardMixin::DashboardMixin(ClientSession& client_session, QWidget* parent)
    : PartyPanelMixin(client_session, parent) {
    // Held as a replaceable function that reports success; when it returns false,
    // open_portal_url() shows the address in a message box instead.
    _url_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    ClientSession* s = &session();
    // The handlers use `this` as context, so Qt drops the connections when the panel is destroyed.
    // They use the labels and the form without a null check, which is why the widgets must exist
    // by the first signal.
    connect(s, &ClientSession::connection_changed, this, [this](bool connected, const QString& text) {
        if (connected) {
            _status_label->setText(session().active_party() ? QStringLiteral("● PT conectada")
                                                            : QStringLiteral("● Conta conectada"));
            _settings_frame->hide();
            // Unticking the box also masks the password again through its toggled handler, so a
            // form reopened later does not start with the password readable.
            _show_secret->setChecked(false);
            refresh_size();
        } else {
            _status_label->setText(QStringLiteral("○ ") + text);
            // The account is no longer connected; a refusal's message or the
            // sign-in prompt stays.
            if (_account_line_connected) {
                _account_label->hide();
                _account_line_connected = false;
                refresh_size();
            }
        }
    });
    connect(s, &ClientSession::account_line, this, [this](const QString& text, bool shown, bool connected) {
        if (shown) {
            show_account_line(text, connected);
        } else {
            _account_label->hide();
            _account_line_connected = false;
        }
    });
    connect(s, &ClientSession::sign_in_form_requested, this, [this] { _settings_frame->show(); });
    connect(s, &ClientSession::layout_changed, this, [this] { refresh_size(); });
    connect(s, &ClientSession::latency_text, this, [this](const QString& text) { _latency_label->setText(text); });
    // The count comes from the session rather than from the number of cards; a count of 3 reads "3
    // / 5".
    connect(s, &ClientSession::room_count, this,
            [this](long long count) { room_label()->setText(QStringLiteral("%1 / 5").arg(count)); });
    connect(s, &ClientSession::roster_received, this,
            [this](const std::vector<PlayerView>& players) { render_roster(players); });
    // Mute and loss marks can change between two rosters, so they are repainted on the existing
    // cards without waiting for the next list.
    connect(s, &ClientSession::alert_control_changed, this, [this] { refresh_alert_marks(); });
}

namespace {

QPushButton* icon_button(const QString& text, const QString& tip, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("iconButton"));
    button->setFixedSize(30, 30);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(tip);
    return button;
}

}  // namespace

// Creates the widget tree once, top to bottom: header, party bar, account line, sign-in form,
// roster, footer. Most widgets start without a parent and get one when they are added to a layout;
// the root gets its own in setCentralWidget().
void DashboardMixin::build_ui() {
    setAttribute(Qt::WA_TranslucentBackground);
    auto* root = new QWidget();
    auto* root_layout = new QVBoxLayout(root);
    // Keeps the layout from putting a minimum size on its widget to suit the content; the panel's
    // size is worked out in panel_rect() and may be smaller than the content would like.
    root_layout->setSizeConstraint(QLayout::SetNoConstraint);
    root_layout->setContentsMargins(4, 4, 4, 4);
    auto* shell = new OrnateFrame(root);
    shell->setObjectName(QStringLiteral("shell"));
    root_layout->addWidget(shell);
    auto* layout = new QVBoxLayout(shell);
    layout->setContentsMargins(34, 34, 34, 30);
    layout->setSpacing(12);

    // Header: emblem, brand column and the three icon buttons.
    _header = new QWidget();
    _header->setToolTip(QStringLiteral("Arraste aqui para mover o painel"));
    auto* header_row = new QHBoxLayout(_header);
    header_row->setContentsMargins(0, 0, 0, 0);
    auto* emblem = new QLabel(_header);
    emblem->setFixedSize(64, 64);
    emblem->setScaledContents(true);
    // Without a handle there is no icon to take, and the label stays blank but still holds its 64
    // px square.
    if (handle()) emblem->setPixmap(handle()->brand_icon().pixmap(64, 64));
    header_row->addWidget(emblem);
    auto* brand = new QVBoxLayout();
    brand->setSpacing(3);
    auto* title = new QLabel(QStringLiteral("Warvel"), _header);
    title->setObjectName(QStringLiteral("title"));
    // An ignored width hint lets the title shrink with the row instead of widening the header.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    auto* caption = new QLabel(QStringLiteral("Proteção para sua PT"), _header);
    caption->setObjectName(QStringLiteral("brandCaption"));
    brand->addWidget(title);
    brand->addWidget(caption);
    header_row->addLayout(brand, 1);
    _settings_button = icon_button(QStringLiteral("⚙"), QStringLiteral("Configurações de conexão"), _header);
    _settings_button->setAccessibleName(QStringLiteral("Configurações de conexão"));
    connect(_settings_button, &QPushButton::clicked, this, [this] { toggle_settings(); });
    auto* collapse_button = icon_button(QStringLiteral("⌃"), QStringLiteral("Recolher painel"), _header);
    connect(collapse_button, &QPushButton::clicked, this, [this] { collapse_panel(); });
    _exit_button = icon_button(QStringLiteral("×"), QStringLiteral("Sair do Warvel"), _header);
    _exit_button->setAccessibleName(QStringLiteral("Sair do Warvel"));
    // Replaces the name given by icon_button(). It is set before the style sheet is applied at the
    // end of build_ui(), so a selector by object name sees the final one.
    _exit_button->setObjectName(QStringLiteral("exitButton"));
    connect(_exit_button, &QPushButton::clicked, this, [this] { real_close(); });
    for (QPushButton* b : {_settings_button, collapse_button, _exit_button}) header_row->addWidget(b);
    layout->addWidget(_header);

    // The labels lie over the header and would receive the mouse press in its place, so they are
    // listed as drag areas too. The buttons are not listed and keep their clicks.
    _panel_drag = new WindowDrag(this, {_header, emblem, title, caption});
    // A slide still running would move the panel against the mouse, so it ends as soon as the drag
    // starts.
    connect(_panel_drag, &WindowDrag::started, this, [this] { stop_slide(); });
    connect(_panel_drag, &WindowDrag::moved, this, [this](QPoint p) { move_panel(p); });
    connect(_panel_drag, &WindowDrag::finished, this, [this] { finish_panel_drag(); });

    build_party_bar(layout);

    _account_label = new QLabel(QStringLiteral("Entre na sua conta para continuar."));
    _account_label->setWordWrap(true);
    _account_label->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    _account_label->setVisible(session().config().record().auth_mode == "accounts");
    layout->addWidget(_account_label);

    // Sign-in form.
    const ClientConfig& cfg = session().config().record();
    _settings_frame = new QFrame();
    _settings_frame->setObjectName(QStringLiteral("settings"));
    _settings_form = new QFormLayout(_settings_frame);
    _settings_form->setContentsMargins(12, 12, 12, 12);
    _email_input = new QLineEdit(QString::fromStdString(cfg.account_email));
    // QLineEdit cuts text beyond its limit, a prefilled value included. save_settings() reads the
    // field back, so a stored login longer than 254 characters would be submitted in its shortened
    // form; the name's limit of 40 works the same way.
    _email_input->setMaxLength(254);
    _email_input->setPlaceholderText(QStringLiteral("E-mail ou usuário"));
    _settings_form->addRow(QStringLiteral("Login"), _email_input);
    _name_input = new QLineEdit(QString::fromStdString(cfg.player_name));
    _name_input->setMaxLength(40);
    _settings_form->addRow(QStringLiteral("Nome"), _name_input);
    _secret_input = new QLineEdit(QString::fromStdString(cfg.account_password));
    _secret_input->setEchoMode(QLineEdit::Password);
    _settings_form->addRow(QStringLiteral("Senha"), _secret_input);
    _show_secret = new QCheckBox(QStringLiteral("Mostrar senha"));
    connect(_show_secret, &QCheckBox::toggled, this,
            [this](bool checked) { _secret_input->setEchoMode(checked ? QLineEdit::Normal : QLineEdit::Password); });
    _settings_form->addRow(_show_secret);
    auto* sign_in = new QPushButton(QStringLiteral("Entrar"));
    sign_in->setObjectName(QStringLiteral("primary"));
    connect(sign_in, &QPushButton::clicked, this, [this] { apply_settings(); });
    // Enter in any field presses "Entrar", as in any form.
    for (QLineEdit* input : {_email_input, _name_input, _secret_input})
        connect(input, &QLineEdit::returnPressed, sign_in, &QPushButton::click);
    _settings_form->addRow(sign_in);
    _create_account_button = new QPushButton(QStringLiteral("Criar conta  ↗"));
    _create_account_button->setObjectName(QStringLiteral("createAccount"));
    _create_account_button->setCursor(Qt::PointingHandCursor);
    _create_account_button->setAccessibleName(QStringLiteral("Criar conta no site do Warvel"));
    connect(_create_account_button, &QPushButton::clicked, this, [this] { open_signup(); });
    _settings_form->addRow(_create_account_button);
    _account_help =
        new QLabel(QStringLiteral("Ainda não tem conta? Crie a sua no site do Warvel.\n"
                                  "Depois entre aqui com o mesmo e-mail e senha."));
    _account_help->setObjectName(QStringLiteral("accountHelp"));
    _account_help->setWordWrap(true);
    _settings_form->addRow(_account_help);
    _settings_frame->setVisible(session().needs_sign_in());
    layout->addWidget(_settings_frame);

    // Roster.
    _scroll = new QScrollArea();
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _roster_widget = new QWidget();
    _roster_layout = new QVBoxLayout(_roster_widget);
    _roster_layout->setContentsMargins(0, 0, 0, 0);
    _roster_layout->setSpacing(8);
    // The empty-list label and the stretch stay behind the cards, because render_roster() inserts
    // cards from index 0. With two cards the order is card, card, label, stretch, and the stretch
    // pushes the cards to the top.
    _roster_layout->addWidget(make_empty_label());
    _roster_layout->addStretch();
    _scroll->setWidget(_roster_widget);
    layout->addWidget(_scroll, 1);

    // Footer.
    auto* footer = new QHBoxLayout();
    footer->setContentsMargins(12, 0, 12, 9);
    _status_label = new QLabel(QStringLiteral("○ Aguardando conexão"));
    _status_label->setWordWrap(true);
    _status_label->setObjectName(QStringLiteral("status"));
    footer->addWidget(_status_label, 1);
    auto* test_alarm = new QPushButton(QStringLiteral("Testar alarme"));
    test_alarm->setObjectName(QStringLiteral("quietButton"));
    connect(test_alarm, &QPushButton::clicked, this,
            [this] { show_alert(QStringLiteral("TESTE DO ALARME"), QStringLiteral("Sistema funcionando."), true); });
    footer->addWidget(test_alarm);
    _footer_menu_button = new QPushButton(QStringLiteral("⋯"));
    _footer_menu_button->setObjectName(QStringLiteral("iconButton"));
    _footer_menu_button->setFixedSize(28, 28);
    _footer_menu_button->setToolTip(QStringLiteral("Tamanho do ícone, posição, histórico e atualizações"));
    // The "⋯" already says menu: without the style's drop-down arrow the glyph
    // sits centred in its 28 px square instead of being pushed aside.
    _footer_menu_button->setStyleSheet(QStringLiteral("QPushButton::menu-indicator{image:none;width:0px;}"));
    auto* menu = new QMenu(_footer_menu_button);
    menu->addAction(QStringLiteral("Abrir histórico"), this, [this] { open_log(); });
    menu->addAction(QStringLiteral("Histórico da PT"), this, [this] { show_party_history(); });
    menu->addAction(QStringLiteral("Verificar atualização"), this, [this] { check_updates(true); });
    menu->addAction(QStringLiteral("Sair da conta"), this, [this] { logout_account(); });
    menu->addMenu(create_hud_menu(menu));
    menu->addSeparator();
    menu->addAction(QStringLiteral("Sair do programa"), this, [this] { real_close(); });
    _footer_menu_button->setMenu(menu);
    footer->addWidget(_footer_menu_button);
    layout->addLayout(footer);

    // Belongs to no layout and starts hidden; the latency_text handler still needs it as the place
    // to write to.
    _latency_label = new QLabel(this);
    _latency_label->hide();

    setCentralWidget(root);
    setStyleSheet(DASHBOARD_STYLE);
    // The style is set on the application as well, so that windows outside this panel's widget
    // tree get it too. The cast gives null when no widget application is running.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) app->setStyleSheet(DASHBOARD_STYLE);
}

QDialog* DashboardMixin::party_history_dialog() const { return _party_history_dialog; }

// `describes_connection` decides how long the line lasts: a line about a live connection is hidden
// when the connection drops, while a prompt or a refusal stays until something replaces or hides
// it.
void DashboardMixin::show_account_line(const QString& text, bool describes_connection) {
    _account_label->setText(text);
    _account_label->show();
    _account_line_connected = describes_connection;
}

void DashboardMixin::toggle_settings() {
    // isHidden() tells whether the form itself was hidden. isVisible() would also be false while
    // the panel around it is not shown, and the toggle would then go the wrong way.
    _settings_frame->setVisible(_settings_frame->isHidden());
    _show_secret->setChecked(false);
    refresh_size();
}

void DashboardMixin::apply_settings() { save_settings(); }

void DashboardMixin::save_settings() {
    // Starts from a copy of the present record so that settings without a field in the form keep
    // their values. Name and login are trimmed; the password is taken exactly as typed, since
    // spaces may be part of it.
    ClientConfig candidate = session().config().record();
    candidate.player_name = _name_input->text().trimmed().toStdString();
    candidate.account_email = _email_input->text().trimmed().toStdString();
    candidate.account_password = _secret_input->text().toStdString();
    session().sign_in(std::move(candidate));
}

void DashboardMixin::logout_account() {
    // Signing out comes first, so that a disconnect signalled during the call cannot hide the
    // prompt shown below. One that arrives later leaves it alone too, because the prompt is stored
    // as not describing a connection. Login and name stay filled in for the next sign-in; only the
    // password is cleared.
    session().sign_out();
    _secret_input->clear();
    _show_secret->setChecked(false);
    show_account_line(QStringLiteral("Entre na sua conta para continuar."), false);
    _settings_frame->show();
    refresh_size();
}

void DashboardMixin::open_signup() { open_portal_url(signup_url()); }

void DashboardMixin::open_portal_url(const QString& address) {
    if (address != signup_url()) return;  // the panel opens no other address
    if (_url_opener && _url_opener(QUrl(address))) return;
    QMessageBox::information(this, QStringLiteral("Abrir o site"),
                             QStringLiteral("Não foi possível abrir o navegador. Acesse este endereço:\n\n") + address);
}

// Detaching a card takes it off the panel at once, while deleteLater() leaves its destruction to
// the event loop, so a card whose own signal led here is not destroyed in the middle of its call.
// `_rows` holds plain pointers, and clearing it frees nothing.
void DashboardMixin::clear_roster() {
    for (auto& [name, card] : _rows) {
        card->setParent(nullptr);
        card->deleteLater();
    }
    _rows.clear();
    if (empty_label()) empty_label()->show();
    if (room_label()) room_label()->setText(QStringLiteral("— / 5"));
    refresh_size();
}

void DashboardMixin::render_roster(const Json& players) {
    // Check the whole list first: a malformed roster changes nothing.
    render_roster(read_roster(players));
}

// Brings the cards in line with the list in two passes: cards whose name is gone are removed, then
// each view updates or creates its card and puts it at the view's index. Reusing a card by name
// keeps its widget state from one roster to the next.
void DashboardMixin::render_roster(const std::vector<PlayerView>& views) {
    std::set<QString> names;
    for (const auto& view : views) names.insert(view.name);
    for (auto it = _rows.begin(); it != _rows.end();) {
        if (names.count(it->first)) {
            ++it;
            continue;
        }
        it->second->setParent(nullptr);  // vanishes at once, deleted later
        it->second->deleteLater();
        it = _rows.erase(it);
    }
    for (size_t i = 0; i < views.size(); ++i) {
        // The lookup inserts a null pointer for a new name, and the reference makes the assignment
        // below store the new card straight into the map.
        PlayerCard*& card = _rows[views[i].name];
        if (!card) {
            card = new PlayerCard([this] { refresh_size(); });
            connect(card, &PlayerCard::mute_requested, this,
                    [this](const QString& name, bool muted) { session().set_player_muted(name, muted); });
        }
        card->update_player(views[i]);
        card->set_alert_state(session().player_muted(views[i].name), session().losses_summary(views[i].name));
        card->set_history(session().link_history().series(views[i].name.toStdString()));
        // A new card has index -1 and is always inserted; one already in place is left alone,
        // which spares the layout work. Going from A, B to B, A, card B is found at 1 instead of 0
        // and moved to the front, after which A already sits at 1.
        if (_roster_layout->indexOf(card) != static_cast<int>(i))
            _roster_layout->insertWidget(static_cast<int>(i), card);
    }
    empty_label()->setVisible(views.empty());
    refresh_size();
}

void DashboardMixin::refresh_alert_marks() {
    for (auto& [name, card] : _rows)
        card->set_alert_state(session().player_muted(name), session().losses_summary(name));
}

void DashboardMixin::show_party_history() {
    // One window at a time; opening again shows the history as it is now.
    if (_party_history_dialog) _party_history_dialog->close();
    _party_history_dialog = new PartyHistoryDialog(this, session().party_history());
    // The dialog frees itself when closed, whether by the user or by the close() above when the
    // history is opened again.
    _party_history_dialog->setAttribute(Qt::WA_DeleteOnClose);
    _party_history_dialog->show();
    _party_history_dialog->raise();
}

// The area is chosen by one point: the panel's stored position while it is expanded and has one,
// otherwise the centre of the handle, or the origin when there is no handle.
QRect DashboardMixin::hud_area() const {
    QPoint point =
        (expanded() && panel_position()) ? *panel_position() : (handle() ? handle()->geometry().center() : QPoint());
    return screen_area(point);
}

int DashboardMixin::settings_height(int panel_width) const {
    // Its help text wraps, and the plain size hint measures it at a width Qt
    // guesses (three lines with Windows' font metrics where two fit), so the
    // frame is asked its height at the width a panel this wide gives it: the
    // panel less the layout's side margins. The widgets' present widths are
    // no measure: before the first slide they belong to no panel.
    if (!_settings_frame->hasHeightForWidth()) return _settings_frame->sizeHint().height();
    int frame_width = panel_width;
    if (QLayout* layout = centralWidget() ? centralWidget()->layout() : nullptr) {
        const QMargins margins = layout->contentsMargins();
        frame_width -= margins.left() + margins.right();
    }
    return _settings_frame->heightForWidth(frame_width);
}

// Adds up the height from fixed allowances instead of size hints, except for the party bar and the
// form. With a 40 px bar, one closed card, one with details and the account line shown, it is 225
// + 40 + (76 + 112) + 34 = 487. An empty roster still gets 92, and both dimensions stay at least
// 20 px below the area's, so a longer roster has to scroll.
QRect DashboardMixin::panel_rect() const {
    const QRect area = hud_area();
    int cards = 0;
    for (const auto& [name, card] : _rows) cards += card->details_shown() ? 112 : 76;

    const int width = std::min(460, area.width() - 20);
    const int settings = (_settings_frame && !_settings_frame->isHidden()) ? std::max(220, settings_height(width)) : 0;
    const int account = (_account_label && !_account_label->isHidden()) ? 34 : 0;
    const int bar = party_bar() ? party_bar()->sizeHint().height() : 0;
    const int height = std::min(225 + bar + std::max(92, cards) + settings + account, area.height() - 20);

    const QRect icon = handle() ? handle()->geometry() : QRect();
    return anchored_panel(icon, QSize(width, height), area, panel_position());
}

void DashboardMixin::refresh_size() {
    // During a drag the mouse owns the position, and setting the geometry here would pull the
    // panel away from it.
    if (!expanded() || (_panel_drag && _panel_drag->dragging())) return;
    stop_slide();
    // A minimum size left on the window would stop setGeometry() from making the panel smaller,
    // for example after the form is hidden.
    setMinimumSize(0, 0);
    setGeometry(panel_rect());
}

}  // namespace wvl
