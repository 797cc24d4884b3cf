/*
 * Turns the party history, stored oldest first, into text lines in reverse order and shows them in
 * a list, coloured by kind. The dialog reads the history once, in its constructor, so entries
 * added while it is open do not appear.
 */
#include "overlay/party_history_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "overlay/theme.h"

namespace wvl {

namespace {

QString line_of(const PartyHistoryEntry& entry) {
    // The time is in seconds with a fraction; flooring drops the fraction, so 12.9 shows as second
    // 12.
    const auto seconds = static_cast<qint64>(std::floor(entry.at));
    QString text = QDateTime::fromSecsSinceEpoch(seconds).toString(QStringLiteral("HH:mm:ss")) + QStringLiteral("  ");
    if (!entry.title.empty()) text += QString::fromStdString(entry.title) + QStringLiteral(" — ");
    text += QString::fromStdString(entry.message).replace(QLatin1Char('\n'), QStringLiteral(" · "));
    // Only alerts can carry the silent mark; a notice goes without it even when it is not audible.
    if (!entry.notice() && !entry.audible) text += QStringLiteral(" (sem som)");
    return text;
}

// Any kind other than critical or warning gets the normal text colour.
QString colour_of(const std::string& kind) {
    if (kind == "critical") return COLORS["critical"];
    if (kind == "warning") return COLORS["warning"];
    return COLORS["text"];
}

}  // namespace

QStringList party_history_lines(const std::deque<PartyHistoryEntry>& history) {
    QStringList lines;
    std::for_each(history.rbegin(), history.rend(), [&lines](const auto& entry) { lines << line_of(entry); });
    return lines;
}

PartyHistoryDialog::PartyHistoryDialog(QWidget* parent, const std::deque<PartyHistoryEntry>& history)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Histórico da PT"));
    setMinimumSize(420, 320);
    if (parent) setStyleSheet(parent->styleSheet());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    // The number shown is the history's size limit, not the count of entries listed below.
    auto* hint = new QLabel(QStringLiteral("Os últimos %1 alertas desta sessão, do mais recente ao mais antigo.")
                                .arg(ClientSession::PARTY_HISTORY_SIZE));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color:%1;font-size:11px;").arg(COLORS["muted"]));
    layout->addWidget(hint);

    _list = new QListWidget();
    _list->setObjectName(QStringLiteral("partyHistory"));
    _list->setStyleSheet(
        QStringLiteral("QListWidget{background:%1;border:1px solid %2;border-radius:10px;padding:6px;}")
            .arg(COLORS["field"], COLORS["line"]));
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setWordWrap(true);
    const QStringList lines = party_history_lines(history);
    int i = int(history.size()) - 1;
    for (const QString& line : lines) {
        // Constructing the item with the list as its parent also appends it.
        auto* item = new QListWidgetItem(line, _list);
        item->setForeground(QColor(colour_of(history[std::size_t(i--)].kind)));
    }
    if (lines.isEmpty()) {
        auto* item = new QListWidgetItem(QStringLiteral("Nenhum alerta nesta sessão."), _list);
        item->setForeground(QColor(COLORS["muted"]));
    }
    layout->addWidget(_list, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("Fechar"));
    // Qt gives the Close button the reject role, so pressing it emits rejected.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace wvl
