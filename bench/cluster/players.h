#pragma once

// The simulated players of a cluster measurement, in parties of five, each
// member on a node of its own choosing (spread on purpose), behaving as the
// real client: five heartbeats and two roster requests a second, a retry
// 0.5 s after a lost link with its resume token. Now and then a player
// reports a bad average for three heartbeats, which makes `player_lagging`
// news for its mates; the heartbeat that does it is stamped on the
// monotonic clock, and so is the news where a mate receives it.

#include <asio/awaitable.hpp>
#include <asio/ssl.hpp>

#include <chrono>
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
    bool lost = false;         // a member not back after the node's death, or in another party
    bool double_seat = false;  // a roster with a name twice or more than five seats
};

struct Player {
    int index = 0;
    int node = 0;  // the node it was placed on
    Party* party = nullptr;
    Account* account = nullptr;
    bool full_seen = false;  // a full roster seen before the node's death
    bool back = false;       // a full roster seen on a link opened after the node's death
    double back_seconds = 0;
    int links = 0;                             // connections that reached `ready`
    bool last_full = false;                    // the latest roster of its party showed all five online
    std::vector<Clock::time_point> news_from;  // per mate (member 0 to 4), the last stamp heard
};

struct Run {
    asio::ssl::context tls;
    std::vector<unsigned short> node_ports;
    unsigned short front_port = 0;  // HAProxy; 0: none
    bool failover_via_front = true;
    bool load_via_front = false;  // every link through HAProxy, which picks the node
    int news_every_beats = 100;
    int return_after_ms = 0;  // the dead node's players wait this long before coming back   // a lag spell per player
                              // this often (heartbeats)

    bool measuring = false;
    bool quit = false;
    int dead_node = -1;
    Clock::time_point killed_at;

    std::vector<double> pongs_ms;
    std::vector<double> news_cross_ms;  // sender and receiver on different nodes
    std::vector<double> news_same_ms;
    std::vector<Clock::time_point> lag_sent;  // per player, its last lag-making heartbeat
    std::vector<int> node_of;                 // per player, the node it was placed on

    PasswordTurns password_turns;
    int signed_in = 0;
    int by_password = 0;
    int full = 0;
    int refused = 0;
    int lost_links = 0;  // before the kill
    int news_made = 0;
    int news_seen = 0;
    int news_twice = 0;  // a mate got the same news again
    // After the node's death.
    int back = 0;
    int survivor_links_lost = 0;
    int heard_disconnected = 0;
    int heard_reconnected = 0;
    int heard_left = 0;
    int replaced = 0;

    Run();
};

// Players, parties and accounts; the accounts are made in the books first.
// Member m of party p sits on node (p + m) % nodes, so each party spans
// every node (of up to five) and the nodes hold equal shares.
struct Cast {
    std::vector<std::unique_ptr<Party>> parties;
    std::vector<std::unique_ptr<Account>> accounts;
    std::vector<Player> players;

    Cast(const std::filesystem::path& books, int clients, int nodes);
};

extern const char* const PLAYER_PASSWORD;

asio::awaitable<void> play(Run& run, Player& me);

double percentile(std::vector<double> values, double p);

}  // namespace wvl::bench
