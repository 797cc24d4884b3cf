#pragma once

// One party member in the roster: a summary button with the name, a state
// line, and link details that a click on the name shows or hides. Over the
// laid-out rows, without changing their size, the card shows the alert
// control: a muted mark and the count of recent losses beside the name, a
// minute of round trips beside the state, and its extremes beside the details.

#include <QFrame>

#include <functional>

#include "app/session/link_history.h"
#include "app/session/player_view.h"
#include "overlay/alert_marks.h"

class QLabel;
class QMenu;
class QPushButton;

namespace wvl {

class PlayerCard : public QFrame {
    Q_OBJECT
public:
    explicit PlayerCard(std::function<void()> resize_panel, QWidget* parent = nullptr);

    void update_player(const Json& player);
    // The same for an entry already read (the roster reads every entry first).
    void update_player(const PlayerView& view);
    void toggle_details();
    bool details_shown() const;

    // Whether the member's alerts are muted, and the count of its recent
    // losses ("Caiu 3 vezes em 2 min", empty for none).
    void set_alert_state(bool muted, const QString& losses);
    // The member's last minute of round trips (null: none yet).
    void set_history(const LinkHistory::Series* series);
    bool muted() const { return _muted; }
    const QString& name() const { return _name; }
    // The card's context menu: mute or unmute the member's alerts.
    QMenu* create_context_menu(QWidget* parent);

    // The card's parts: the summary row (a button that opens the details),
    // the state line, the details, the muted mark, the losses line and the
    // link history with its figures.
    QPushButton* summary() const { return _summary; }
    QLabel* state() const { return _state; }
    QLabel* details() const { return _details; }
    MutedMark* muted_mark() const { return _muted_mark; }
    QLabel* losses_label() const { return _losses_label; }
    LinkHistoryView* history() const { return _history; }
    QLabel* history_stats() const { return _history_stats; }

signals:
    // The user asked to mute (true) or unmute the member's alerts.
    void mute_requested(const QString& name, bool muted);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // Places the overlays at the right end of their rows.
    void place_overlays();

    QPushButton* _summary = nullptr;
    QLabel* _state = nullptr;
    QLabel* _details = nullptr;
    MutedMark* _muted_mark = nullptr;
    QLabel* _losses_label = nullptr;
    LinkHistoryView* _history = nullptr;
    QLabel* _history_stats = nullptr;
    std::function<void()> _resize_panel;
    QString _name;
    bool _muted = false;
};

}  // namespace wvl
