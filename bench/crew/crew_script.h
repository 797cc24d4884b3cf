#pragma once

// What each member of the several-server demo's crew does at a moment of its
// repeating cycle: the same four link profiles as the one-node demo's crew
// (steady, lagging now and then, losing signal a few times in a row, leaving
// and coming back), played by real clients instead of inside the server.

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace wvl::crew {

using Millis = std::int64_t;

enum class Profile { steady, lagging, signal_loss, leaves };

struct MemberScript {
    std::string name;
    Profile profile;
    Millis join_at;  // first sign-in, after the crew starts
};

struct CrewSchedule {
    Millis cycle_ms = 120000;  // the schedule repeats after this
    // Stretches ({from, for}) in the cycle: the lagging member's bad links,
    // the signal-loss member's silences (a long one, then two short ones so
    // its link flaps) and the leaving member's time out of the party.
    std::vector<std::pair<Millis, Millis>> lags = {{12000, 8000}, {75000, 8000}};
    std::vector<std::pair<Millis, Millis>> silences = {{28000, 12000}, {46000, 8000}, {60000, 8000}};
    std::pair<Millis, Millis> away = {50000, 10000};
    std::vector<MemberScript> members = {
        {"Demo Firme", Profile::steady, 0},
        {"Demo Oscila", Profile::lagging, 500},
        {"Demo Sem Sinal", Profile::signal_loss, 1000},
        {"Demo Vai e Volta", Profile::leaves, 1500},
    };
};

// Holds a seat at `t` ms after the crew started (out during its time away).
bool wants_seat(const CrewSchedule& schedule, const MemberScript& member, Millis t);
// Sends heartbeats and roster requests at `t` (silent while its signal is lost).
bool wants_link(const CrewSchedule& schedule, const MemberScript& member, Millis t);

// The link figures one member reports, smoothed as a real client's average.
class Figures {
public:
    explicit Figures(std::uint32_t seed) : _noise(seed) {}
    // One heartbeat's `rtt_ms`, `avg_rtt_ms`, `jitter_ms` and `loss_pct`.
    struct Sample {
        long rtt_ms, avg_rtt_ms, jitter_ms;
        double loss_pct;  // one decimal
    };
    Sample next(const CrewSchedule& schedule, const MemberScript& member, Millis t);

private:
    std::mt19937 _noise;
    double _avg = 0;
};

}  // namespace wvl::crew
