#pragma once

// The floating logo button that is all of the overlay on screen while the
// panel is collapsed: a click toggles the panel, a left drag moves it.

#include <QIcon>
#include <QPushButton>

#include <functional>
#include <optional>

#include "app/session/hud_layout.h"

namespace wvl {

class LogoMotion;
class WindowDrag;

class HudHandle : public QPushButton {
    Q_OBJECT

public:
    // Without a position the handle goes to the top centre of the primary
    // screen; with one it is pulled wholly onto the screen of its centre.
    explicit HudHandle(std::function<void()> toggle, int size = DEFAULT_ICON_SIZE,
                       std::optional<QPoint> position = std::nullopt);

    const QIcon& brand_icon() const { return _brand_icon; }
    const QIcon& compact_icon() const { return _compact_icon; }
    LogoMotion* motion() const { return _motion; }
    // Only reports positions: the panel's navigation moves, fits and saves the handle.
    WindowDrag* drag() const { return _drag; }

    void set_animation_enabled(bool enabled);
    void set_logo_size(int size);
    // Top centre of the primary screen's available area, 4 px down.
    void reset_position();
    // Moves the least distance that puts the handle wholly inside its screen.
    void reposition();
    // During a master mute the handle carries a muted speaker, and its tool
    // tip says until when (`note`, e.g. "Alertas silenciados até 14:30").
    void set_alerts_muted(bool muted, const QString& note = {});
    bool alerts_muted() const { return _alerts_muted; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon _brand_icon;
    QIcon _compact_icon;
    LogoMotion* _motion;
    WindowDrag* _drag;
    bool _alerts_muted = false;
};

}  // namespace wvl
