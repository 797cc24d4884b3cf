#pragma once

// The party server's rules for parties and presence, kept free of sockets:
// every input is a call, every output goes to the message sink, and time comes
// from an injected clock, so the rules run the same under tests and on the wire.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_writer.h"
#include "protocol/party_request.h"

namespace wvl::party {

using SessionId = std::uint64_t;
using Millis = std::int64_t;

// Thresholds and limits. A link counts as lagging when its reported average
// round trip or delay rate stays at or above the alert marks for `lag_samples`
// heartbeats in a row, and as stable again only after both stay below the
// lower calm marks for `stable_samples` heartbeats: one spike raises nothing
// and a link hovering at the mark does not flap.
struct PartySettings {
    Millis timeout_ms = 5000;  // silence before a member counts as offline
    int lag_avg_rtt_ms = 250;
    double lag_loss_pct = 20.0;
    int calm_avg_rtt_ms = 180;
    double calm_loss_pct = 10.0;
    int lag_samples = 3;                  // 0.6 s of heartbeats
    int stable_samples = 10;              // 2 s of heartbeats
    Millis lag_change_spacing_ms = 3000;  // a member's lag state changes at most this often; a change
                                          // due sooner waits, and is dropped if the figures turn back
    Millis empty_party_ms = Millis(EMPTY_PARTY_SECONDS) * 1000;     // grace of a party nobody is attached to
    Millis offline_member_ms = Millis(EMPTY_PARTY_SECONDS) * 1000;  // an absent member's seat is kept this long
    std::size_t max_parties = 20000;                                // server-wide
    // After a restart, members back within this time are not announced as
    // returning (nobody was told they had gone); the rest are then announced
    // as disconnected.
    Millis restart_quiet_ms = 30000;
    int party_requests = 10;         // new parties or joins per identity ...
    Millis party_window_ms = 60000;  // ... within this window
};

struct MemberFigures;

// A member's lag as a server decides it from its heartbeats, kept by
// whichever process hears them. It counts as lagging when the average or
// the delay rate stays at or over the alert marks for `lag_samples`
// heartbeats in a row, and as stable again only after both stay under the
// calm marks for `stable_samples`; it changes at most once per spacing.
struct LagWatch {
    bool lagging = false;
    int bad_run = 0;   // heartbeats in a row over the alert marks
    int calm_run = 0;  // heartbeats in a row under the calm marks
    std::optional<Millis> changed_at;

    void count(const MemberFigures& figures, const PartySettings& settings);
    // Turns `lagging` when the runs call for it and the spacing allows: true then.
    bool settle(Millis now, const PartySettings& settings);
};

// A refusal with one of the protocol's party codes and the Portuguese text.
struct PartyError : std::runtime_error {
    PartyError(std::string code, const std::string& message) : std::runtime_error(message), code(std::move(code)) {}
    std::string code;
};

// The rules' refusals and notices, one text each wherever the rules run
// (one server's PartyRules, or the ledger and nodes of a service).
namespace refusals {
PartyError party_not_found();
PartyError name_in_use();
PartyError room_full();
PartyError parties_busy();
PartyError party_rate_limited();
}  // namespace refusals
// What a connection is told when a newer one of the same member takes its seat.
Json seat_replaced_message();
// What a session is told when a newer sign-in of a one-session account ends it.
Json account_replaced_message();
// An invite code from eight random bytes: five bits of each pick one of the
// 32 letters, without bias.
std::string invite_code(std::string_view random_bytes);

// Who a session is: `key` is the account id (or, without accounts, the client
// instance), so the same person reconnecting is recognised.
struct Identity {
    std::string key;
    std::string player_name;
};

struct MemberFigures {
    std::int64_t rtt_ms = 0;
    std::int64_t avg_rtt_ms = 0;
    std::int64_t jitter_ms = 0;
    double loss_pct = 0.0;
};

// Reads a heartbeat's `metrics` leniently: numbers are clamped to sane ranges,
// anything unreadable counts as 0.
MemberFigures read_figures(const Json& metrics);
// The same from the four numbers.
MemberFigures figures_from(double rtt_ms, double avg_rtt_ms, double jitter_ms, double loss_pct);

// A party as it is kept across restarts: what identifies it and who sits
// where, nothing of the live link figures.
struct SavedSeat {
    std::string key;  // identity that holds the seat
    std::string player_name;
    std::int64_t last_seen = 0;  // seconds since the Unix epoch
    bool operator==(const SavedSeat&) const = default;
};

struct SavedParty {
    PartyDetails details;
    std::string creator_key;                  // identity that made it ...
    std::string request_id;                   // ... with this create request
    std::vector<SavedSeat> seats;             // roster order
    std::optional<std::int64_t> empty_since;  // seconds since the epoch; absent while someone is attached
    bool operator==(const SavedParty&) const = default;
};

// Told of every lasting change so that parties outlive the process: a party
// made, joined, left or emptied is saved whole, an expired one removed.
// Heartbeats never reach it. Implementations report their own failures and
// never throw back into the rules.
class PartyJournal {
public:
    virtual ~PartyJournal() = default;
    virtual void save(const SavedParty& party) = 0;
    virtual void remove(const std::string& party_id) = 0;
    // Writes again what the journal kept back after a passing failure.
    virtual void retry() {}
};

class PartyRules {
public:
    using Clock = std::function<Millis()>;
    using Sink = std::function<void(SessionId, const Json&)>;
    // Fills `size` bytes with random data; the server uses a secure source.
    using Random = std::function<void(unsigned char*, std::size_t)>;

    PartyRules(PartySettings settings, Clock clock, Sink sink, Random random);
    ~PartyRules();

    // Places a signed-in session where its request asks: nowhere for a lobby
    // request, else the party, which it returns. Throws PartyError.
    std::optional<PartyDetails> enter(SessionId session, const Identity& who, const PartyRequest& request);
    // A heartbeat's figures; returns false when the session is in no party.
    bool heartbeat(SessionId session, const Json& metrics);
    bool heartbeat(SessionId session, const MemberFigures& figures);
    // The roster message for the session's party, or null in the lobby.
    Json roster(SessionId session) const;
    // The same as its wire line, appended to `out` without a document;
    // false (nothing appended) in the lobby.
    bool append_roster_line(SessionId session, std::string& out) const;
    // `leave`: the member gives up its seat.
    void leave(SessionId session);
    // The connection ended without `leave`: the member keeps its seat and goes
    // offline when its heartbeats stop.
    void detach(SessionId session);
    // Timeouts and expiry; the server calls it a few times a second.
    void tick();

    // Seconds since the Unix epoch, for what outlives the process.
    using WallClock = std::function<std::int64_t()>;
    // From now on every lasting change goes to `journal`, which must outlive
    // the rules.
    void keep_in(PartyJournal& journal, WallClock wall);
    // Puts back parties saved by an earlier process, before any session
    // enters: every seat is offline as of now and keeps its place for the
    // usual grace; a party that was already empty keeps counting from when it
    // emptied, and one whose grace ran out is removed from the journal.
    // Members back within `restart_quiet_ms` come back silently.
    void restore(const std::vector<SavedParty>& parties);

    // Told whenever a session takes a seat, after the seat is taken; the
    // watcher must not call back into the rules from there.
    using SeatWatch = std::function<void(SessionId, const PartyDetails&)>;
    void watch_seats(SeatWatch watch) { _seat_watch = std::move(watch); }
    // Told once of each change the members of a party are told of (lagging,
    // stable, offline, back, left), whoever is there to hear it.
    using NewsWatch = std::function<void(const PartyDetails&, const Json& message)>;
    void watch_news(NewsWatch watch) { _news_watch = std::move(watch); }
    // Sessions attached to the party now, in roster order; empty when there is
    // no such party.
    std::vector<SessionId> sessions_in(const std::string& party_id) const;

    std::size_t party_count() const;
    std::size_t attached_sessions() const { return _seats.size(); }
    const PartySettings& settings() const { return _settings; }

private:
    struct Member;
    struct Party;

    Party& create_party(const Identity& who, const PartyRequest& request);
    Party* find_by_code(const std::string& code);
    void seat(SessionId session, Party& party, const Identity& who);
    void count_request(const std::string& key);
    void settle_lag(const Party& party, Member& member, Millis now);
    void come_back(const Party& party, Member& member, Millis now);
    void announce_missing(Millis now);
    void tell_others(const Party& party, const Member* about, const Json& message);
    void remove_party(const std::string& id);
    void journal(const Party& party);
    Json entry(const Member& member, Millis now) const;
    std::string random_hex32();
    std::string random_code();

    PartySettings _settings;
    Clock _clock;
    Sink _sink;
    Random _random;
    SeatWatch _seat_watch;
    NewsWatch _news_watch;
    PartyJournal* _journal = nullptr;
    WallClock _wall;
    std::unordered_map<std::string, std::unique_ptr<Party>> _parties;  // by id
    std::unordered_map<std::string, std::string> _by_code;             // code -> id
    std::unordered_map<std::string, std::string> _by_request;          // identity + request id -> id
    std::unordered_map<SessionId, std::string> _seats;                 // session -> party id
    std::unordered_map<std::string, std::vector<Millis>> _requests;    // identity -> recent request times
    std::optional<Millis> _quiet_until;                                // the restart's quiet time
};

}  // namespace wvl::party
