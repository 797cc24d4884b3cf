#pragma once

// The parties of a service of several nodes, kept in PostgreSQL: the one
// place where seats are given and news is made. Every change is one
// transaction that locks the party's row, checks the rules on what the
// database holds, bumps the party's version and keeps the change (the
// party after it and the news its members hear) under that version, so a
// node that missed it on the bus reads it back in order. A seat names the
// node incarnation and session serving its member; a change a node asks
// for on a seat it no longer holds is refused, which fences off a node
// that others have taken over.
//
// Calls block on the database: they run on the database's threads, never
// on a network thread. Safe from several threads at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "protocol/party_request.h"
#include "server/party/party_rules.h"

namespace wvl::store {
class Connection;
class Source;
}  // namespace wvl::store

namespace wvl::cluster {

using party::Identity;
using party::PartyError;
using party::SessionId;

// Online: its node hears it. Quiet: offline but not announced (its node
// died, or the service restarted); a return is news to nobody. Offline:
// announced as gone; a return is announced.
enum class SeatState { online, quiet, offline };
const char* seat_state_text(SeatState state);
SeatState seat_state_from(const std::string& text);  // offline for any other text

struct LedgerSeat {
    std::string key;
    std::string name;
    std::string holder;     // node incarnation serving its connection; empty for none
    SessionId session = 0;  // that connection on that node
    SeatState state = SeatState::online;
    bool lagging = false;
    std::int64_t since_ms = 0;        // wall clock: online since, or offline since
    std::int64_t quiet_until_ms = 0;  // a quiet seat's: announced as gone from then
    bool operator==(const LedgerSeat&) const = default;
};

struct LedgerParty {
    PartyDetails details;
    std::int64_t version = 0;
    std::vector<LedgerSeat> seats;  // roster order
    bool ended = false;             // the party is gone
    const LedgerSeat* seat_of(const std::string& key) const;
    bool operator==(const LedgerParty&) const = default;
};

// One committed change: the party as it is after it and what its members
// are told (null when nothing), except `about`, the member it concerns.
struct LedgerChange {
    LedgerParty party;
    Json news;
    std::string about;
    bool whole = false;  // the party as it is now, read after the news that led there was gone
};

struct SeatHolder {
    std::string holder;
    SessionId session = 0;
};

struct Entered {
    LedgerChange change;
    // The older connection of the same member, which gives way.
    std::optional<SeatHolder> replaced;
};

enum class Report { lagging, stable, disconnected, reconnected };

// `bytes` secure random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);

// Text forms for the bus and the news table.
Json to_json(const LedgerParty& party);
LedgerParty party_from_json(const Json& json);  // throws on a malformed record

class PartyLedger {
public:
    using WallMs = std::function<std::int64_t()>;
    PartyLedger(std::shared_ptr<store::Source> source, party::PartySettings settings, WallMs wall_ms);
    ~PartyLedger();

    // Seats `who` where the request asks (create or join) for `holder` and
    // `session`. Throws PartyError for the rules' refusals.
    Entered enter(const Identity& who, const PartyRequest& request, const SeatHolder& me);
    // A change of the member's link, as the node serving it saw it; nothing
    // when that node no longer holds the seat, or nothing changes.
    // `elapsed_ms`: silence before a disconnect; `rtt_ms`: the lag news' figure.
    std::optional<LedgerChange> report(const std::string& party_id, const std::string& key, const SeatHolder& me,
                                       Report what, std::int64_t rtt_ms = 0, std::int64_t elapsed_ms = 0);
    // The member's connection ended and its silence ran out: announced as
    // disconnected (if it was online) and the seat no longer held.
    std::optional<LedgerChange> release(const std::string& party_id, const std::string& key, const SeatHolder& me,
                                        std::int64_t elapsed_ms);
    // `leave`: the member gives its seat up.
    std::optional<LedgerChange> leave(const std::string& party_id, const std::string& key, const SeatHolder& me);

    // The changes after `version`, in order. When the ones kept no longer
    // reach back that far: one change without news that holds the party as
    // it is now (ended when it is gone).
    std::vector<LedgerChange> since(const std::string& party_id, std::int64_t version);
    // The party as it is now, or an ended one.
    LedgerParty read(const std::string& party_id);

    // The node incarnations that hold seats now.
    std::vector<std::string> holders();
    // A dead incarnation's seats: the online ones go quiet until
    // `restart_quiet_ms` from now, all are no longer held. Each party at
    // most once, however many nodes ask.
    std::vector<LedgerChange> take_over(const std::string& holder);
    // What time does: quiet seats past their quiet time are announced
    // disconnected; offline seats nobody holds past their grace are given
    // up; parties nobody was attached to for their grace end. Each change
    // happens once, however many nodes sweep.
    std::vector<LedgerChange> sweep();
    // Drops kept news older than `keep_ms`.
    void forget_news(std::int64_t keep_ms);

    // Parties in the books now.
    std::int64_t party_count();

    // A party read under its row's lock (party_ledger.cpp).
    struct Locked;

private:
    std::shared_ptr<store::Connection> connect();
    // Runs `change` on the party locked by id, and commits what it returns.
    using Change = std::function<std::optional<LedgerChange>(store::Connection&, Locked&)>;
    std::optional<LedgerChange> locked(const std::string& party_id, const Change& change);
    // The seat `me` holds for `key`, or null.
    static LedgerSeat* held(Locked& party, const std::string& key, const SeatHolder& me);
    Entered create(store::Connection& db, const Identity& who, const PartyRequest& request, const SeatHolder& me);
    Entered join(store::Connection& db, Locked& party, const Identity& who, const SeatHolder& me);
    // `only`: the one seat that changed, whose row alone is written.
    LedgerChange commit(store::Connection& db, Locked& party, Json news, std::string about,
                        const LedgerSeat* only = nullptr);

    std::shared_ptr<store::Source> _source;
    party::PartySettings _settings;
    WallMs _wall_ms;
};

}  // namespace wvl::cluster
