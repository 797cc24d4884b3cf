#pragma once

// The simulated players of a cluster measurement: the bench's shared player
// (bench/server/bench_player.h) in parties of five, each member on a node of
// its own choosing (spread on purpose). Now and then a player reports a bad
// average for three heartbeats, which makes `player_lagging` news for its
// mates; the heartbeat that does it is stamped on the monotonic clock, and so
// is the news where a mate receives it.

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "bench/server/bench_player.h"

namespace wvl::bench {

// The run's state and tallies, and the hooks its players call with them.
struct Run : Load, PlayerHooks {
    std::vector<unsigned short> node_ports;
    unsigned short front_port = 0;  // HAProxy; 0: none
    bool failover_via_front = true;
    bool load_via_front = false;  // every link through HAProxy, which picks the node
    int news_every_beats = 100;   // a lag spell per player this often (heartbeats)
    int return_after_ms = 0;      // the dead node's players wait this long before coming back

    int dead_node = -1;
    Clock::time_point killed_at;

    std::vector<double> news_cross_ms;  // sender and receiver on different nodes
    std::vector<double> news_same_ms;
    std::vector<Clock::time_point> lag_sent;                  // per player, its last lag-making heartbeat
    std::vector<int> node_of;                                 // per player, the node it was placed on
    std::vector<std::array<Clock::time_point, 5>> news_from;  // per player and mate, the last stamp heard

    int news_made = 0;
    int news_seen = 0;
    int news_twice = 0;  // a mate got the same news again
    // After the node's death.
    int survivor_links_lost = 0;
    int heard_disconnected = 0;
    int heard_reconnected = 0;
    int heard_left = 0;
    int replaced = 0;

    // Member m of party p sits on node (p + m) % nodes, so each party spans
    // every node (of up to five) and the nodes hold equal shares.
    Run(const Cast& cast, int nodes);

    unsigned short port(const Player& me) override;
    bool lagging(Player& me, int beat, Clock::time_point sent) override;
    void heard(Player& me, const std::string& line, Clock::time_point at) override;
    std::chrono::milliseconds link_lost(Player& me, bool opened_after_kill) override;
};

}  // namespace wvl::bench
