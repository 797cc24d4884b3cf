#pragma once

// Simulated party members for the demo server. When a real player sits in a
// party, up to four members join it, each with its own link profile: steady,
// lagging now and then, losing signal a few times in a row, leaving and
// coming back.
// They talk to PartyRules exactly as connections do (enter, heartbeat with
// `metrics`, detach, leave) under synthetic SessionIds, so every alert the
// real player sees comes from the same rules as for real clients. Runs on the
// server's thread; `tick` is called on the presence pass.

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/party/party_rules.h"

namespace wvl::party {

// SessionIds from here on belong to the crew; connections count up from 1.
inline constexpr SessionId DEMO_SESSION_BASE = SessionId(1) << 62;

enum class DemoProfile { steady, lagging, signal_loss, leaves };

// One simulated member's script over the repeating cycle.
struct DemoMemberScript {
    std::string name;
    DemoProfile profile;
    Millis join_at;  // offset of the first entry after the crew arrives
};

struct DemoCrewSettings {
    Millis cycle_ms = 120000;    // the schedule repeats after this
    Millis heartbeat_ms = 200;   // as a real client's heartbeat interval
    Millis lag_from_ms = 12000;  // lagging member's bad stretches in the cycle ...
    Millis lag_for_ms = 8000;
    Millis second_lag_from_ms = 75000;
    // Signal-loss member is gone in these stretches ({from, for}): a long one,
    // then two short ones soon after its return, so its link flaps and the
    // client shows one spoken loss and two counted ones within a minute.
    std::vector<std::pair<Millis, Millis>> silences = {{28000, 12000}, {46000, 8000}, {60000, 8000}};
    Millis away_from_ms = 50000;  // leaving member is out of the party for ...
    Millis away_for_ms = 10000;
    Millis abandon_after_ms = 20000;  // crew leaves a party without real members after this
    std::size_t max_parties = 16;
    std::vector<DemoMemberScript> members = {
        {"Demo Firme", DemoProfile::steady, 0},
        {"Demo Oscila", DemoProfile::lagging, 500},
        {"Demo Sem Sinal", DemoProfile::signal_loss, 1000},
        {"Demo Vai e Volta", DemoProfile::leaves, 1500},
    };
};

class DemoCrew {
public:
    using Clock = PartyRules::Clock;
    using Note = std::function<void(const std::string&)>;

    // Watches `rules`' seats; `rules` must outlive the crew.
    DemoCrew(PartyRules& rules, Clock clock, DemoCrewSettings settings = {}, Note note = {});
    DemoCrew(const DemoCrew&) = delete;
    DemoCrew& operator=(const DemoCrew&) = delete;

    // Seats, heartbeats, departures and returns that are due now.
    void tick();

    static bool is_crew(SessionId session) { return session >= DEMO_SESSION_BASE; }
    std::size_t hosted_parties() const { return _parties.size(); }

private:
    struct Member {
        const DemoMemberScript* script;
        std::optional<SessionId> session;  // attached now
        bool seated = false;               // holds a seat (attached or detached)
        Millis last_beat = -1;
        Millis next_try = 0;  // after a refused entry
        std::mt19937 noise;
        double avg = 0;  // smoothed figure reported as avg_rtt_ms
    };
    struct Hosted {
        PartyDetails details;
        Millis arrived = 0;
        Millis alone_since = -1;  // no real member attached since then
        std::vector<Member> members;
    };

    void seen(SessionId session, const PartyDetails& details);
    void run(Hosted& party, Millis now);
    bool wants_seat(const Member& m, Millis t) const;
    bool wants_link(const Member& m, Millis t) const;
    Json figures(Member& m, Millis t);
    // False when the party no longer exists.
    bool enter(Hosted& party, Member& m, Millis now);
    void withdraw(Hosted& party);
    void say(const std::string& what) const;

    PartyRules& _rules;
    Clock _clock;
    DemoCrewSettings _settings;
    Note _note;
    SessionId _next_session = DEMO_SESSION_BASE;
    std::vector<Hosted> _parties;
};

}  // namespace wvl::party
