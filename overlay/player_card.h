#pragma once

// One party member in the roster: a summary button with the name, a state
// line, and link details that a click on the name shows or hides.

#include <QFrame>

#include <functional>

#include "app/player_view.h"

class QLabel;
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

    QPushButton* summary = nullptr;
    QLabel* state = nullptr;
    QLabel* details = nullptr;

private:
    std::function<void()> _resize_panel;
};

}  // namespace wvl
