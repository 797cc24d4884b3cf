#pragma once

// The simulated player both load generators run, behaving as the real
// client: parties of five, the creator first and its mates by the code it
// got, five heartbeats and two roster requests a second on one schedule, the
// pongs timed, and a retry 0.5 s after a lost link with its account's resume
// token. What a generator adds (where a player connects, heartbeats that
// report lag, the news it listens for, a longer pause after a lost link)
// comes in through `PlayerHooks`.

#include <asio/awaitable.hpp>
#include <asio/ssl.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/server/bench_client.h"

namespace wvl::bench {

using Clock = std::chrono::steady_clock;

struct Party {
    int index = 0;
    std::string code;  // set once the creator is in
    std::string id;
    bool lost = false;         // a member in another party, or (as a generator judges) not back after a kill
    bool double_seat = false;  // a roster with a name twice or more than five seats
};

struct Player {
    int index = 0;
    Party* party = nullptr;
    Account* account = nullptr;
    bool full_seen = false;  // a full roster seen before the kill
    bool back = false;       // a full roster seen on a link opened after the kill
    Clock::time_point back_at;
    int links = 0;           // connections that reached `ready`
    bool last_full = false;  // the latest roster of its party showed all five online
};

// Players, parties and accounts for `clients` players, made in the books
// first. A seat belongs to an account, so the five of a party have five
// accounts; one account sits in eight parties, and only its first sign-in
// checks the password: its other players share its client instance and show
// the token that sign-in got, so a ramp is not bounded by key derivations.
struct Cast {
    std::vector<std::unique_ptr<Party>> parties;
    std::vector<std::unique_ptr<Account>> accounts;
    std::vector<Player> players;

    Cast(const std::filesystem::path& books, int clients);
};

extern const char* const PLAYER_PASSWORD;

// What the players of a run share, and what they count.
struct Load {
    asio::ssl::context tls = client_tls();
    bool measuring = false;  // pongs are timed into `pongs_ms`
    bool quit = false;
    bool killed = false;  // the server, or a node, was killed: full rosters on links opened since are returns

    std::vector<double> pongs_ms;
    PasswordTurns password_turns;
    int signed_in = 0;    // players signed in at least once
    int by_password = 0;  // of those, by their account's password
    int full = 0;         // players that saw a full roster before the kill
    int back = 0;         // players that saw one on a link opened after it
    int refused = 0;
    int lost_links = 0;  // links lost before the kill
};

// What a generator adds to the player; all but `port` may be left alone.
class PlayerHooks {
public:
    virtual ~PlayerHooks() = default;
    // Where `me` connects this time (on 127.0.0.1).
    virtual unsigned short port(const Player& me) = 0;
    // Whether heartbeat number `beat` of the link, written at `sent`,
    // reports a bad average (see BAD_AVERAGE_MS).
    virtual bool lagging(Player& /*me*/, int /*beat*/, Clock::time_point /*sent*/) { return false; }
    // A line that is neither a pong nor a roster, read at `at`.
    virtual void heard(Player& /*me*/, const std::string& /*line*/, Clock::time_point /*at*/) {}
    // The link ended while the run went on; the extra wait before the usual 0.5 s.
    virtual std::chrono::milliseconds link_lost(Player& /*me*/, bool /*opened_after_kill*/) { return {}; }
};

// The average round trip a lagging heartbeat reports: well above the server's lag mark.
constexpr int BAD_AVERAGE_MS = 400;

// One player for the whole run, until `load.quit`.
asio::awaitable<void> play(Load& load, Player& me, PlayerHooks& hooks);

// Whether `line` is a message of `type` ("pong" for `{"type": "pong", ...`),
// without parsing it.
bool is_type(const std::string& line, const std::string& type);

// The p-quantile of the samples (nearest rank), 0 with none.
double percentile(std::vector<double> values, double p);

}  // namespace wvl::bench
