/*
 * Drives a value that cross-fades between 0 and 1 in a looping sequence of pause, fade up, pause
 * and fade down. The fades write through the "blend" property, so each step passes set_blend,
 * which clamps it and emits changed. The flag setters only store their flag and call sync, the one
 * place that starts, pauses, resumes or stops the sequence.
 */
#include "overlay/logo_motion.h"

#include <QEasingCurve>
#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include <algorithm>

namespace wvl {
namespace {

QPropertyAnimation* fade(LogoMotion* motion, qreal from, qreal to, QObject* parent) {
    auto* animation = new QPropertyAnimation(motion, "blend", parent);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(TRANSITION_MS);
    animation->setEasingCurve(QEasingCurve::InOutSine);
    return animation;
}

}  // namespace

LogoMotion::LogoMotion(QObject* parent) : QObject(parent), _sequence(new QSequentialAnimationGroup(this)) {
    _sequence->addAnimation(new QPauseAnimation(HOLD_MS, _sequence));
    _sequence->addAnimation(fade(this, 0.0, 1.0, _sequence));
    _sequence->addAnimation(new QPauseAnimation(HOLD_MS, _sequence));
    _sequence->addAnimation(fade(this, 1.0, 0.0, _sequence));
    // -1 repeats without end; one round takes 4500 + 900 + 4500 + 900 = 10800 ms.
    _sequence->setLoopCount(-1);
}

void LogoMotion::set_blend(qreal value) {
    _blend = std::clamp(value, 0.0, 1.0);
    emit changed();
}

void LogoMotion::set_enabled(bool flag) {
    _enabled = flag;
    sync();
}

void LogoMotion::set_visible(bool flag) {
    _visible = flag;
    sync();
}

void LogoMotion::set_dragging(bool flag) {
    _dragging = flag;
    sync();
}

void LogoMotion::sync() {
    if (!_enabled || !_visible) {
        // Stop first, so no running fade writes over the 0.
        _sequence->stop();
        set_blend(0.0);
    } else if (_dragging) {
        // A drag freezes the fade where it stands. A sequence that is still stopped stays so and
        // starts when the drag ends.
        if (_sequence->state() == QAbstractAnimation::Running) _sequence->pause();
    } else if (_sequence->state() == QAbstractAnimation::Paused) {
        _sequence->resume();
    } else if (_sequence->state() == QAbstractAnimation::Stopped) {
        _sequence->start();
    }
}

}  // namespace wvl
