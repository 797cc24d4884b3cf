/*
 * Places simulated players on cluster nodes and measures how long lag news takes to travel between
 * party mates. Run keeps the shared state: lagging stamps a player's third bad heartbeat in
 * lag_sent, and heard subtracts that stamp from the arrival time at a mate, sorting the result by
 * same or different node. Once a node is killed, port steers its players elsewhere, link_lost sets
 * their wait, and heard tallies the disconnect events instead.
 */
#include "bench/cluster/players.h"

#include <cstdlib>
#include <utility>

#include "protocol/wire.h"

namespace wvl::bench {

using namespace std::chrono;

namespace {

constexpr int BAD_BEATS = 3;  // as many as the server needs to call a link lagging

// The player's index from its name "P<index>", or -1.
int index_of(const Json& name) {
    if (!name.is_string()) return -1;
    const std::string& text = name.get_ref<const std::string&>();
    if (text.size() < 2 || text[0] != 'P') return -1;
    return std::atoi(text.c_str() + 1);
}

}  // namespace

Run::Run(const Cast& cast, int nodes)
    : lag_sent(cast.players.size()), node_of(cast.players.size()), news_from(cast.players.size()) {
    // With 3 nodes, player 7 is member 2 of party 1 and lands on (1 + 2) % 3 = node 0.
    for (const auto& p : cast.players) node_of[static_cast<std::size_t>(p.index)] = (p.index / 5 + p.index % 5) % nodes;
}

unsigned short Run::port(const Player& me) {
    const int node = node_of[static_cast<std::size_t>(me.index)];
    if (load_via_front) return front_port;
    if (node != dead_node) return node_ports[static_cast<std::size_t>(node)];
    if (failover_via_front && front_port != 0) return front_port;
    const int nodes = static_cast<int>(node_ports.size());
    // Without a usable front port, the dead node's players all move to the following node: with
    // three nodes and node 2 dead, they go to node 0.
    int next = (node + 1) % nodes;
    if (next == dead_node) next = (next + 1) % nodes;
    return node_ports[static_cast<std::size_t>(next)];
}

bool Run::lagging(Player& me, int beat, Clock::time_point sent) {
    // Keeps the modulus below positive; a cycle this short has no room for a spell.
    if (news_every_beats <= BAD_BEATS) return false;
    // Where this player's lag spell falls in the cycle, spread over the players.
    const int spell = (me.index * 7919) % (news_every_beats - BAD_BEATS);
    // With a cycle of 100, player 1 gets spell 7919 % 97 = 62, so beats 62, 63 and 64 are bad and
    // 64 is stamped. A spell starts at 96 at the latest and so never wraps into the next cycle.
    const int phase = beat % news_every_beats;
    if (phase < spell || phase >= spell + BAD_BEATS) return false;
    if (phase == spell + BAD_BEATS - 1) {
        lag_sent[static_cast<std::size_t>(me.index)] = sent;
        if (measuring) ++news_made;
    }
    return true;
}

void Run::heard(Player& me, const std::string& line, Clock::time_point at) {
    if (is_type(line, "player_lagging")) {
        if (!measuring) return;
        const Json news = Json::parse(line, nullptr, false);
        const int from = news.is_object() ? index_of(news.value("player_name", Json())) : -1;
        if (from < 0 || from >= static_cast<int>(lag_sent.size())) return;
        const auto sent = lag_sent[static_cast<std::size_t>(from)];
        // A default stamp means the sender has had no lag spell yet, and news over ten seconds old
        // is not counted as a delay.
        if (sent == Clock::time_point() || at - sent > seconds(10)) return;
        // The sender's stamp identifies the news: hearing the same stamp again counts as a repeat
        // and adds no second delay. The slot is the sender's place in its party of five.
        if (std::exchange(news_from[static_cast<std::size_t>(me.index)][static_cast<std::size_t>(from % 5)], sent) ==
            sent) {
            ++news_twice;
            return;
        }
        ++news_seen;
        const double ms = duration<double, std::milli>(at - sent).count();
        const bool same_node = node_of[static_cast<std::size_t>(from)] == node_of[static_cast<std::size_t>(me.index)];
        (same_node ? news_same_ms : news_cross_ms).push_back(ms);
        return;
    }
    if (!killed) return;
    if (is_type(line, "player_disconnected")) ++heard_disconnected;
    if (is_type(line, "player_reconnected")) ++heard_reconnected;
    if (is_type(line, "player_left")) ++heard_left;
    if (is_type(line, "replaced")) ++replaced;
}

milliseconds Run::link_lost(Player& me, bool opened_after_kill) {
    if (!killed) return {};
    const int node = node_of[static_cast<std::size_t>(me.index)];
    // These players' own node is still up, so they are counted and return without a wait.
    if (node != dead_node) ++survivor_links_lost;
    // Players of the dead node held back past its lease: a survivor takes their seats over first.
    if (node == dead_node && !opened_after_kill) return milliseconds(return_after_ms);
    return {};
}

}  // namespace wvl::bench
