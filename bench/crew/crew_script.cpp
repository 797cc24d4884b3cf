/*
 * Decides from the clock whether a scripted crew member should hold a seat and a link, and makes
 * up the network figures it reports. The schedule repeats every cycle_ms, and the member's profile
 * selects which of its stretches apply. A link requires a seat, so wants_link asks wants_seat
 * first.
 */
#include "bench/crew/crew_script.h"

#include <cmath>

namespace wvl::crew {

namespace {

// A stretch is a start and a length, with the end left out: {1000, 500} covers 1000 to 1499. One
// running past the cycle's end is cut off there, as t starts again from 0.
bool within(Millis t, std::pair<Millis, Millis> stretch) {
    return t >= stretch.first && t < stretch.first + stretch.second;
}

Millis in_cycle(const CrewSchedule& schedule, Millis t) { return t % schedule.cycle_ms; }

double base_rtt(Profile profile) {
    switch (profile) {
        case Profile::steady: return 28;
        case Profile::lagging: return 70;
        case Profile::signal_loss: return 45;
        case Profile::leaves: return 55;
    }
    return 50;
}

}  // namespace

bool wants_seat(const CrewSchedule& schedule, const MemberScript& member, Millis t) {
    // join_at is compared with the running time, not the time in the cycle, so a member joins late
    // only once.
    if (t < member.join_at) return false;
    return member.profile != Profile::leaves || !within(in_cycle(schedule, t), schedule.away);
}

bool wants_link(const CrewSchedule& schedule, const MemberScript& member, Millis t) {
    if (!wants_seat(schedule, member, t)) return false;
    if (member.profile != Profile::signal_loss) return true;
    // During a silence the link is down while wants_seat still holds, so the seat is kept.
    for (const auto& silence : schedule.silences)
        if (within(in_cycle(schedule, t), silence)) return false;
    return true;
}

Figures::Sample Figures::next(const CrewSchedule& schedule, const MemberScript& member, Millis t) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    double rtt = base_rtt(member.profile) + 14.0 * unit(_noise);
    double loss = 0.0;
    if (member.profile == Profile::lagging)
        for (const auto& lag : schedule.lags)
            if (within(in_cycle(schedule, t), lag)) {
                rtt = 320 + 220 * unit(_noise);
                loss = 6 + 18 * unit(_noise);
            }
    // The first sample sets the average directly. After 28, a sample of 38 gives 16.8 + 15.2 = 32,
    // and the third figure below becomes 6 * 0.5 + 2 = 5. The average carries over between calls,
    // so samples must be drawn in time order.
    _avg = _avg == 0 ? rtt : _avg * 0.6 + rtt * 0.4;
    return Sample{std::lround(rtt), std::lround(_avg), std::lround(std::abs(rtt - _avg) * 0.5 + 2),
                  std::round(loss * 10.0) / 10.0};
}

}  // namespace wvl::crew
