#include "overlay/player_card.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <cmath>
#include <stdexcept>

#include "app/number_text.h"
#include "overlay/theme.h"

namespace wvl {

namespace {

bool truth(const Json& player, const char* key) {
    auto it = player.find(key);
    if (it == player.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return !it->empty();
}

double number(const Json& player, const char* key) {
    auto it = player.find(key);
    if (it == player.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

// Whole numbers: any fraction is dropped.
long long whole(const Json& player, const char* key) {
    auto it = player.find(key);
    if (it == player.end() || !it->is_number()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    double value = it->get<double>();
    return std::isfinite(value) ? static_cast<long long>(std::trunc(value)) : 0;
}

QString text_of(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

}  // namespace

PlayerView player_view(const Json& player) {
    if (!player.is_object() || !player.contains("name")) throw std::invalid_argument("roster entry without a name");
    PlayerView view;
    view.name = text_of(player["name"]);
    const bool online = truth(player, "online");
    const bool lagging = truth(player, "lagging");
    QString word;
    if (!online) {
        view.colour_key = QStringLiteral("critical");
        word = QStringLiteral("Sem sinal");
    } else if (lagging) {
        view.colour_key = QStringLiteral("warning");
        word = QStringLiteral("Conexão instável");
    } else {
        view.colour_key = QStringLiteral("green");
        word = QStringLiteral("Online");
    }
    view.summary = QString(view.name).replace(QLatin1Char('&'), QStringLiteral("&&"));
    view.accessible_name = view.name + QStringLiteral(": detalhes da conexão");
    const long long ms = online ? whole(player, "rtt_ms") : whole(player, "last_seen_ms");
    view.state = QStringLiteral("●  %1    ·    %2 ms").arg(word).arg(ms);
    const long long uptime = whole(player, "uptime_seconds");
    // A full stop whatever the user's locale: the card's text is fixed.
    const std::string loss = one_decimal_text(number(player, "loss_pct"));
    view.details = QStringLiteral("Média %1 ms  ·  Jitter %2 ms\nAtrasos %3%  ·  Conectado há %4m %5s")
                       .arg(whole(player, "avg_rtt_ms"))
                       .arg(whole(player, "jitter_ms"))
                       .arg(QString::fromLatin1(loss.data(), static_cast<qsizetype>(loss.size())))
                       .arg(uptime / 60)
                       .arg(uptime % 60);
    return view;
}

PlayerCard::PlayerCard(std::function<void()> resize_panel, QWidget* parent)
    : QFrame(parent), _resize_panel(std::move(resize_panel)) {
    setObjectName(QStringLiteral("playerCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(4);
    summary = new QPushButton(this);
    summary->setObjectName(QStringLiteral("playerSummary"));
    summary->setCursor(Qt::PointingHandCursor);
    summary->setToolTip(QStringLiteral("Mostrar ou ocultar detalhes da conexão"));
    connect(summary, &QPushButton::clicked, this, &PlayerCard::toggle_details);
    state = new QLabel(this);
    state->setTextFormat(Qt::PlainText);
    details = new QLabel(this);
    details->setTextFormat(Qt::PlainText);
    details->setWordWrap(true);
    details->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    details->hide();
    layout->addWidget(summary);
    layout->addWidget(state);
    layout->addWidget(details);
}

void PlayerCard::update_player(const Json& player) { update_player(player_view(player)); }

void PlayerCard::update_player(const PlayerView& view) {
    summary->setText(view.summary);
    summary->setAccessibleName(view.accessible_name);
    state->setText(view.state);
    // A roster arrives twice a second: restyle only when the state's colour changes.
    const QString style = QStringLiteral("color:%1; font-size:12px;").arg(COLORS[view.colour_key.toStdString()]);
    if (state->styleSheet() != style) state->setStyleSheet(style);
    details->setText(view.details);
}

void PlayerCard::toggle_details() {
    details->setVisible(details->isHidden());
    if (_resize_panel) _resize_panel();
}

bool PlayerCard::details_shown() const { return !details->isHidden(); }

}  // namespace wvl
