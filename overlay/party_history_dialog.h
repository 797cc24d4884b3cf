#pragma once

// "Histórico da PT": the alerts and member notices of this run, newest
// first, each with its time, in a small window over the panel.

#include <QDialog>
#include <QStringList>

#include <deque>

#include "app/session/client_session.h"

class QListWidget;

namespace wvl {

// One line per entry, newest first: "14:03:27  Bia — Sem sinal há 5012 ms"
// (local time; a message's line breaks become " · "), a silenced alert
// marked " (sem som)".
QStringList party_history_lines(const std::deque<PartyHistoryEntry>& history);

class PartyHistoryDialog : public QDialog {
    Q_OBJECT
public:
    PartyHistoryDialog(QWidget* parent, const std::deque<PartyHistoryEntry>& history);

    QListWidget* list() const { return _list; }

private:
    QListWidget* _list;
};

}  // namespace wvl
