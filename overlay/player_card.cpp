/*
 * Keeps one roster row up to date: a vertical layout holds the summary, state and details, and
 * four more widgets are positioned over them by hand. The update methods store their text first
 * and then call place_overlays, which measures the rows and settles what fits. The card does not
 * mute itself: its menu emits mute_requested, and _muted changes when set_alert_state is called.
 */
#include "overlay/player_card.h"

#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>

#include <algorithm>

#include "overlay/theme.h"

namespace wvl {

namespace {

// The overlays keep clear of the row's own text by this much.
constexpr int GAP = 12;
constexpr int HISTORY_WIDTH = 120;
// With less room than this the line is hidden, not squeezed: 47 free pixels show nothing, 48 to
// 119 a narrower line, 120 or more the full width.
constexpr int HISTORY_MIN_WIDTH = 48;

// Measures the text between explicit line breaks only. A line that the label word-wraps counts at
// its full unwrapped width, so the result can be too wide but not too narrow; empty text gives 0.
int widest_line(const QLabel* label) {
    const QFontMetrics metrics(label->font());
    int widest = 0;
    for (const QString& line : label->text().split(QLatin1Char('\n')))
        widest = std::max(widest, metrics.horizontalAdvance(line));
    return widest;
}

QLabel* overlay_label(QWidget* parent, const QString& style) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);  // clicks reach the row below
    label->hide();
    return label;
}

}  // namespace

PlayerCard::PlayerCard(std::function<void()> resize_panel, QWidget* parent)
    : QFrame(parent), _resize_panel(std::move(resize_panel)) {
    setObjectName(QStringLiteral("playerCard"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 10, 14, 10);
    layout->setSpacing(4);
    _summary = new QPushButton(this);
    _summary->setObjectName(QStringLiteral("playerSummary"));
    _summary->setCursor(Qt::PointingHandCursor);
    _summary->setToolTip(QStringLiteral("Mostrar ou ocultar detalhes da conexão"));
    connect(_summary, &QPushButton::clicked, this, &PlayerCard::toggle_details);
    _state = new QLabel(this);
    _state->setTextFormat(Qt::PlainText);
    _details = new QLabel(this);
    _details->setTextFormat(Qt::PlainText);
    _details->setWordWrap(true);
    _details->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    _details->hide();
    layout->addWidget(_summary);
    layout->addWidget(_state);
    layout->addWidget(_details);

    // Outside the layout: the rows keep their sizes, so the panel's fixed
    // allowance per card still holds.
    _muted_mark = new MutedMark(this);
    _muted_mark->hide();
    _losses_label =
        overlay_label(this, QStringLiteral("color:%1;font-size:11px;font-weight:600;").arg(COLORS["critical"]));
    _history = new LinkHistoryView(this);
    _history->hide();
    _history_stats = overlay_label(this, QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    _history_stats->setAlignment(Qt::AlignRight | Qt::AlignTop);

    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, [this](const QPoint& pos) {
        QMenu* menu = create_context_menu(this);
        // popup() returns at once, so the menu has to outlive this call. Without deletion on
        // close, each right click would leave one more menu owned by the card.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(mapToGlobal(pos));
    });
}

void PlayerCard::update_player(const Json& player) { update_player(player_view(player)); }

void PlayerCard::update_player(const PlayerView& view) {
    _name = view.name;
    _summary->setText(view.summary);
    _summary->setAccessibleName(view.accessible_name);
    _state->setText(view.state);
    // A roster arrives twice a second: restyle only when the state's colour changes.
    const QString style = QStringLiteral("color:%1; font-size:12px;").arg(COLORS[view.colour_key.toStdString()]);
    if (_state->styleSheet() != style) _state->setStyleSheet(style);
    _details->setText(view.details);
    place_overlays();
}

void PlayerCard::toggle_details() {
    // isHidden() reads the label's own flag. isVisible() is also false while a parent is hidden,
    // and would then reopen details that are already open.
    _details->setVisible(_details->isHidden());
    place_overlays();
    // Called last, so the owner measures the card with the details already switched; the callback
    // may be empty.
    if (_resize_panel) _resize_panel();
}

bool PlayerCard::details_shown() const { return !_details->isHidden(); }

void PlayerCard::set_alert_state(bool muted, const QString& losses) {
    _muted = muted;
    _muted_mark->setToolTip(muted ? QStringLiteral("Alertas silenciados") : QString());
    if (_losses_label->text() != losses) _losses_label->setText(losses);
    place_overlays();
}

// A null series, or one that summarise() finds nothing in, clears the figures. For 20, 80 and an
// average of 35 the label reads "mín 20 · máx 80 ms" above "média 35 ms · 1 min"; the tooltip puts
// the average second, so the argument orders differ.
void PlayerCard::set_history(const LinkHistory::Series* series) {
    _history->set_samples(series);
    QString stats;
    if (series) {
        if (auto s = summarise(*series)) {
            stats =
                QStringLiteral("mín %1 · máx %2 ms\nmédia %3 ms · 1 min").arg(s->min_ms).arg(s->max_ms).arg(s->avg_ms);
            _history->setToolTip(QStringLiteral("Último minuto: mín %1 ms · média %2 ms · máx %3 ms")
                                     .arg(s->min_ms)
                                     .arg(s->avg_ms)
                                     .arg(s->max_ms));
        }
    }
    if (stats.isEmpty()) _history->setToolTip(QStringLiteral("Último minuto: sem medidas"));
    if (_history_stats->text() != stats) _history_stats->setText(stats);
    place_overlays();
}

QMenu* PlayerCard::create_context_menu(QWidget* parent) {
    auto* menu = new QMenu(parent);
    const bool mute = !_muted;
    const QString text = mute ? QStringLiteral("Silenciar alertas de %1") : QStringLiteral("Reativar alertas de %1");
    // A name is shown as typed: "&" would otherwise become a mnemonic.
    QAction* action = menu->addAction(text.arg(QString(_name).replace(QLatin1Char('&'), QStringLiteral("&&"))));
    // Name and wanted state are captured when the menu is made, so a roster update while it is
    // open cannot redirect the click.
    const QString name = _name;
    connect(action, &QAction::triggered, this, [this, name, mute] { emit mute_requested(name, mute); });
    return menu;
}

void PlayerCard::resizeEvent(QResizeEvent* event) {
    // The layout does not manage the overlays, so a new width has to place them again here.
    QFrame::resizeEvent(event);
    place_overlays();
}

void PlayerCard::place_overlays() {
    // 14 is the layout's right margin; change both together to keep the overlays flush with the
    // rows.
    const int right = width() - 14;

    // Name row: the losses, then the muted mark at the far end.
    const QRect name_row = _summary->geometry();
    int end = right;
    _muted_mark->setVisible(_muted);
    if (_muted) {
        _muted_mark->move(end - _muted_mark->width(), name_row.center().y() - _muted_mark->height() / 2);
        // The losses end 6 pixels left of the mark, or at the margin when the member is not muted.
        end -= _muted_mark->width() + 6;
    }
    if (_losses_label->text().isEmpty()) {
        _losses_label->hide();
    } else {
        const QSize hint = _losses_label->sizeHint();
        _losses_label->setGeometry(end - hint.width(), name_row.center().y() - hint.height() / 2, hint.width(),
                                   hint.height());
        _losses_label->show();
    }

    // State row: the line, as wide as the state's text leaves room for.
    const QRect state_row = _state->geometry();
    const int text_end = state_row.left() + _state->sizeHint().width() + GAP;
    const int history_width = std::min(HISTORY_WIDTH, right - text_end);
    const bool drawn = !_history->samples().empty() && history_width >= HISTORY_MIN_WIDTH;
    if (drawn) _history->setGeometry(right - history_width, state_row.top() - 2, history_width, state_row.height() + 4);
    _history->setVisible(drawn);

    // Details rows: the minute's extremes, where the details leave room.
    const QRect details_rows = _details->geometry();
    const QSize stats_hint = _history_stats->sizeHint();
    // With right at 286, details 150 wide and figures 90 wide need 14 + 150 + 12 + 90 = 266 and
    // are shown; details 180 wide need 296 and hide them.
    const bool stats = details_shown() && !_history_stats->text().isEmpty() &&
                       details_rows.left() + widest_line(_details) + GAP + stats_hint.width() <= right;
    if (stats)
        _history_stats->setGeometry(right - stats_hint.width(), details_rows.top(), stats_hint.width(),
                                    stats_hint.height());
    _history_stats->setVisible(stats);
}

}  // namespace wvl
