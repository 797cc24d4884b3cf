/*
 * Checks the endless loop that fades between the logo (blend 0) and the emblem (blend 1), and the
 * rules that run, pause or stop it. Three flags, enabled, visible and dragging, decide the state
 * after each setter call. Disabling or hiding stops the loop and puts the logo back, while a drag
 * only pauses it and keeps its place. The tests jump along the timeline with setCurrentTime
 * instead of waiting, so they need no event loop.
 */
#include "overlay/logo_motion.h"

#include <QPauseAnimation>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include <gtest/gtest.h>

namespace wvl {
namespace {

using State = QAbstractAnimation::State;

TEST(LogoMotion, SequenceIsHoldFadeUpHoldFadeDownForever) {
    LogoMotion motion;
    QSequentialAnimationGroup* sequence = motion.sequence();
    ASSERT_EQ(sequence->animationCount(), 4);
    // Qt reads a loop count of -1 as endless; duration() below is then the length of a single
    // pass.
    EXPECT_EQ(sequence->loopCount(), -1);
    EXPECT_EQ(sequence->duration(), 2 * (HOLD_MS + TRANSITION_MS));
    for (int i : {0, 2}) {
        auto* hold = qobject_cast<QPauseAnimation*>(sequence->animationAt(i));
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(hold->duration(), HOLD_MS);
    }
    // The second fade ends at 0.0, where the first one starts, so the loop wraps round without a
    // jump.
    for (auto [i, from, to] : {std::tuple{1, 0.0, 1.0}, std::tuple{3, 1.0, 0.0}}) {
        auto* fade = qobject_cast<QPropertyAnimation*>(sequence->animationAt(i));
        ASSERT_NE(fade, nullptr);
        EXPECT_EQ(fade->targetObject(), &motion);
        // The animation finds its target by this string at run time. Renaming the property without
        // changing the string would still compile, but the fade would no longer move.
        EXPECT_EQ(fade->propertyName(), QByteArray("blend"));
        EXPECT_EQ(fade->startValue().toDouble(), from);
        EXPECT_EQ(fade->endValue().toDouble(), to);
        EXPECT_EQ(fade->duration(), TRANSITION_MS);
        EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::InOutSine);
    }
}

TEST(LogoMotion, BlendClampsAndEveryWriteSignals) {
    LogoMotion motion;
    int signals_seen = 0;
    QObject::connect(&motion, &LogoMotion::changed, [&] { ++signals_seen; });
    struct Case {
        qreal written, stored;
    };
    for (Case c : {Case{-0.5, 0.0}, Case{1.7, 1.0}, Case{0.25, 0.25}, Case{0.25, 0.25}}) {
        // Writing through the property system takes the same path as the animation, so the clamp
        // is tested where the loop uses it.
        motion.setProperty("blend", c.written);
        EXPECT_EQ(motion.blend(), c.stored) << c.written;
    }
    EXPECT_EQ(signals_seen, 4);  // also when the value stays the same
}

TEST(LogoMotion, OneHoldAndOneFadeInShowsTheEmblemAlone) {
    LogoMotion motion;
    motion.set_visible(true);
    EXPECT_EQ(motion.sequence()->state(), State::Running);
    // Paused so that the clock can't move between a jump and its check.
    motion.sequence()->pause();
    // This time is both the end of the fade in and the start of the second hold, so the blend must
    // be exactly 1.0, not just close to it.
    motion.sequence()->setCurrentTime(HOLD_MS + TRANSITION_MS);
    EXPECT_EQ(motion.blend(), 1.0);
    motion.sequence()->setCurrentTime(HOLD_MS);
    EXPECT_EQ(motion.blend(), 0.0);
}

TEST(LogoMotion, SyncFollowsTheStateTable) {
    struct Case {
        const char* name;
        bool enabled, visible, dragging;
        State before;
        State after;
        // True demands a blend of 0 afterwards. False leaves the blend unchecked; it doesn't
        // demand that it stay the same.
        bool blend_reset;
    };
    const Case cases[] = {
        {"disabled stops", false, true, false, State::Running, State::Stopped, true},
        {"disabled while dragging stops", false, true, true, State::Paused, State::Stopped, true},
        {"hidden stops", true, false, false, State::Running, State::Stopped, true},
        {"hidden while paused stops", true, false, true, State::Paused, State::Stopped, true},
        {"drag pauses a running loop", true, true, true, State::Running, State::Paused, false},
        {"drag leaves a stopped loop", true, true, true, State::Stopped, State::Stopped, false},
        {"drag leaves a paused loop", true, true, true, State::Paused, State::Paused, false},
        {"end of drag resumes", true, true, false, State::Paused, State::Running, false},
        {"shown starts", true, true, false, State::Stopped, State::Running, false},
        {"running stays", true, true, false, State::Running, State::Running, false},
    };
    for (const Case& c : cases) {
        LogoMotion motion;
        // Bring the loop into the `before` state mid-fade, all flags favourable.
        motion.set_visible(true);
        motion.sequence()->setCurrentTime(HOLD_MS + TRANSITION_MS / 2);
        const qreal mid = motion.blend();
        // Without a blend above zero, the reset check further down would pass even if nothing had
        // been reset.
        ASSERT_GT(mid, 0.0);
        // The starting state is forced on the sequence itself, behind the back of the flags. The
        // "end of drag resumes" and "shown starts" rows then change no flag at all, so a setter
        // must act on the loop even when its value stays the same.
        if (c.before == State::Paused) motion.sequence()->pause();
        if (c.before == State::Stopped) motion.sequence()->stop();

        // Dragging goes first. With the drag flag still false, the other two setters could restart
        // a stopped loop, and the drag would then pause it, failing the "drag leaves a stopped
        // loop" row.
        motion.set_dragging(c.dragging);
        motion.set_enabled(c.enabled);
        motion.set_visible(c.visible);
        EXPECT_EQ(motion.sequence()->state(), c.after) << c.name;
        if (c.blend_reset) {
            EXPECT_EQ(motion.blend(), 0.0) << c.name;
        }
        if (c.before == State::Paused && c.after == State::Running) {
            // A resumed loop carries on from where it was; a fresh start would read 0 here.
            EXPECT_EQ(motion.sequence()->currentTime(), HOLD_MS + TRANSITION_MS / 2) << c.name;
        }
    }
}

TEST(LogoMotion, HidingMidFadeShowsTheLogoAndShowingAgainHoldsFirst) {
    LogoMotion motion;
    motion.set_visible(true);
    motion.sequence()->setCurrentTime(HOLD_MS + 300);
    ASSERT_GT(motion.blend(), 0.0);
    motion.set_visible(false);
    // Stopping a Qt animation leaves the property at its last value, so the blend has to be put
    // back to 0 as a separate step.
    EXPECT_EQ(motion.blend(), 0.0);
    EXPECT_EQ(motion.sequence()->state(), State::Stopped);
    motion.set_visible(true);
    EXPECT_EQ(motion.sequence()->state(), State::Running);
    // Starting from Stopped begins at time 0, so a full hold on the logo comes before the next
    // fade.
    EXPECT_EQ(motion.sequence()->currentTime(), 0);
    EXPECT_EQ(motion.blend(), 0.0);
}

TEST(LogoMotion, PreferenceToggledDuringADragRestartsAtTheDragsEnd) {
    LogoMotion motion;
    motion.set_visible(true);
    motion.sequence()->setCurrentTime(HOLD_MS + 300);
    motion.set_dragging(true);
    EXPECT_EQ(motion.sequence()->state(), State::Paused);
    motion.set_enabled(false);
    EXPECT_EQ(motion.sequence()->state(), State::Stopped);
    motion.set_enabled(true);
    // Enabling again must not start the loop under the user's hand; the end of the drag does that.
    EXPECT_EQ(motion.sequence()->state(), State::Stopped);
    motion.set_dragging(false);
    EXPECT_EQ(motion.sequence()->state(), State::Running);
    // The place reached before the drag is lost, because disabling stopped the loop. A drag
    // without that toggle would have resumed at HOLD_MS + 300.
    EXPECT_EQ(motion.sequence()->currentTime(), 0);
    EXPECT_EQ(motion.blend(), 0.0);
}

}  // namespace
}  // namespace wvl
