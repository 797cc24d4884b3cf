#pragma once

// What the party server is told at start (ServerOptions) and what it counts
// for the operator and the tests (ServerStats), shared by all its pieces.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "server/party/party_rules.h"
#include "server/party/peer_connection.h"
#include "server/proxy/proxy_trust.h"

namespace wvl::party {

struct ServerOptions {
    std::string mode = "accounts";  // "accounts" or "legacy"
    asio::ip::address address = asio::ip::make_address("127.0.0.1");
    int port = 8765;          // 0 picks a free port
    std::string room_secret;  // legacy mode's shared secret
    PartySettings party;
    ConnectionLimits limits;
    std::chrono::milliseconds tick{200};            // presence pass
    std::chrono::milliseconds access_check{30000};  // re-reads every signed-in account
    // Party changes the database refused for a passing reason (PostgreSQL
    // away) are tried again this often, not only with the next change.
    std::chrono::milliseconds journal_retry{5000};
    int auth_workers = 2;
    // Network threads serving connections; the book of parties and sessions
    // and the database have a thread each besides.
    int threads = 1;
    // One connection's heartbeats: the client sends 5 a second; past this pace
    // (with the burst as room) they are dropped unanswered and counted.
    double heartbeats_per_second = 10;
    double heartbeat_burst = 20;
    std::chrono::milliseconds dropped_heartbeats_log{10000};  // one count line per connection at most this often
    // One connection's roster requests (the client asks twice a second), paced
    // the same way; one already waiting at the book is not queued again.
    double rosters_per_second = 10;
    double roster_burst = 20;
    std::chrono::milliseconds member_news_log{
        1000};  // a member's changes: one log line at most this often, counting the rest
    // Connections from one address that have not signed in yet; one more is
    // closed at once.
    std::size_t waiting_per_address = 64;
    // Load balancers whose connections start with a PROXY v2 header naming
    // the player (every one of theirs must); from anyone else such a header
    // is refused. Empty: no header is read, as without a balancer.
    proxy::TrustedProxies trusted_proxies;
    // How long a balancer's connection may take to send its whole header.
    std::chrono::milliseconds proxy_header_within{5000};
    // Open connections in all; one more is closed at once. 0: no cap
    // (warvel-server sets it from the open-file limit, see connection_cap).
    std::size_t max_connections = 0;
    // The longest a sign-in waits for a key-derivation worker. One that
    // cannot start by then is closed without an answer (see sign_in_busy).
    std::chrono::milliseconds sign_in_wait{3000};
    // Password sign-ins in the queue (waiting or running) of one login and
    // of one address; one more is closed for a retry like a full queue's.
    std::size_t sign_ins_per_account = 2;
    std::size_t sign_ins_per_address = 8;
    // Sign-ins that succeed per account (by password or resume token; per
    // client instance for a shared account): a burst, then a steady pace no
    // real client reaches. One more is refused `rate_limited`.
    double account_sign_in_burst = 20;
    double account_sign_ins_per_minute = 20;
    std::chrono::milliseconds account_pace_log{10000};  // one line per account at most this often, with a count
    // A sign-in closed for being busy is closed no sooner than this after
    // its connection was accepted, so retries come about once a second.
    std::chrono::milliseconds busy_spacing{1000};
    // How often connections refused by the caps are counted in the log.
    std::chrono::milliseconds cap_report{60000};
    bool demo_crew = false;  // simulated members join every party a real player sits in
    // Where parties outlive a restart (the account database's file in
    // accounts mode); empty keeps them in memory only.
    std::filesystem::path party_db;
    // One node of a service of several: Redis' address (`--bus`), which
    // needs the parties in PostgreSQL, and the node's name. Empty: one server.
    std::string bus;
    std::string node;
    // Called from the book's thread every `alive_every`, once every network
    // thread has shown within the last 2 s that it runs, so a supervisor can
    // tell a hung server (or one wedged thread) from a busy one; off when zero.
    std::function<void()> alive;
    std::chrono::milliseconds alive_every{0};
    // How long a shutdown waits for connections to write their last lines.
    std::chrono::milliseconds shutdown_limit{3000};
    // Where the operator's scraper reads /metrics; none by default.
    std::optional<asio::ip::tcp::endpoint> metrics;
};

// Counters for the operator and the tests.
struct ServerStats {
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::uint64_t> signed_in{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> dropped_not_reading{0};
    std::atomic<std::uint64_t> dropped_heartbeats{0};
    std::atomic<std::uint64_t> dropped_rosters{0};  // roster requests past a connection's pace
    std::atomic<std::uint64_t> open_connections{0};
    std::atomic<std::uint64_t> resumed{0};           // sign-ins by resume token, without a key derivation
    std::atomic<std::uint64_t> over_cap{0};          // closed at accept by a cap
    std::atomic<std::uint64_t> sign_ins_busy{0};     // closed by the sign-in queue's bound
    std::atomic<std::uint64_t> sign_ins_waiting{0};  // in the queue for a key derivation now
    std::atomic<std::uint64_t> database_write_failures{0};
};

}  // namespace wvl::party
