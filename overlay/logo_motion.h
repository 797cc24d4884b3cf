#pragma once

// The handle's cross-fade between the full logo and the compact emblem: an
// endless hold, fade up, hold, fade down loop driven by three flags.

#include <QObject>

class QSequentialAnimationGroup;

namespace wvl {

inline constexpr int HOLD_MS = 4500;
inline constexpr int TRANSITION_MS = 900;

class LogoMotion : public QObject {
    Q_OBJECT
    // 0 shows only the full logo, 1 only the compact emblem.
    Q_PROPERTY(qreal blend READ blend WRITE set_blend NOTIFY changed)

public:
    explicit LogoMotion(QObject* parent = nullptr);

    qreal blend() const { return _blend; }
    // Clamps to 0..1 and emits `changed` on every write.
    void set_blend(qreal value);

    bool enabled() const { return _enabled; }
    bool visible() const { return _visible; }
    bool dragging() const { return _dragging; }
    QSequentialAnimationGroup* sequence() const { return _sequence; }

    // Each stores its flag and brings the loop in line with all three.
    void set_enabled(bool flag);
    void set_visible(bool flag);
    void set_dragging(bool flag);

signals:
    void changed();

private:
    void sync();

    qreal _blend = 0.0;
    bool _enabled = true;
    bool _visible = false;
    bool _dragging = false;
    QSequentialAnimationGroup* _sequence;
};

}  // namespace wvl
