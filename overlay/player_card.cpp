#include "overlay/player_card.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "overlay/theme.h"

namespace wvl {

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
