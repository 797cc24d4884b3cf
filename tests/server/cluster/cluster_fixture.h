#pragma once

// Several real warvel-server processes as one service: PostgreSQL and Redis
// started once for the whole test program (a global environment), the
// schema migrated and the players' accounts made with warvel-admin, and per
// test the nodes it asks for, each on a port of its own, which a test can
// kill -9, stop and continue, or restart, as it can Redis and PostgreSQL.
// Every test starts from empty parties and an empty bus; the accounts stay.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/server/cluster/line_client.h"
#include "tests/support/temp_dir.h"

namespace wvl::test {

class PostgresServer;
class RedisServer;

// What every test of the program shares; made by the global environment.
struct ClusterServices {
    PostgresServer* postgres = nullptr;
    RedisServer* redis = nullptr;
    std::string database;  // the books' PostgreSQL URI
    std::string bus;       // the nodes' --bus
    std::filesystem::path dir;
    std::vector<Account> accounts;  // one per player name of PLAYERS
    static ClusterServices& get();
};

inline const char* const PLAYERS[] = {"Ana", "Bia", "Caio", "Duda", "Enzo", "Fabi", "Gui"};
inline constexpr int PLAYER_COUNT = 7;
inline constexpr int ANA = 0, BIA = 1, CAIO = 2, DUDA = 3, ENZO = 4, FABI = 5, GUI = 6;
// A healthy link's heartbeat figures.
inline const Figures CALM{40, 40, 2, 0.0};

class ClusterEnvironment : public ::testing::Environment {
public:
    void SetUp() override;
};

// One node: a warvel-server process, restarted as a new process (a new
// incarnation, a new port) when asked.
class Node {
public:
    Node(std::string name, std::vector<std::string> extra_args, std::filesystem::path dir);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Starts the process; wait_serving() then waits for its log line.
    void launch();
    // True once this incarnation logged that it serves and where it listens.
    bool wait_serving(std::chrono::milliseconds limit = std::chrono::seconds(30));
    void start() {
        launch();
        ASSERT_TRUE(wait_serving()) << log();
    }
    void kill9();
    void pause();      // SIGSTOP
    void resume();     // SIGCONT
    void terminate();  // SIGTERM, then SIGKILL if it does not end in time

    const std::string& name() const { return _name; }
    int port() const { return _port; }
    // "name#incarnation" as the serving line gave it.
    const std::string& holder() const { return _holder; }
    // This incarnation's log (standard error).
    std::string log() const;
    // Every incarnation's log, oldest first.
    std::string all_logs() const;
    bool wait_log(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    std::size_t count_in_log(const std::string& fragment) const;
    // Every "name#incarnation" that logged it serves, in all its logs, in order.
    std::vector<std::string> served() const;

private:
    std::string _name;
    std::vector<std::string> _args;
    std::filesystem::path _dir;
    pid_t _pid = -1;
    int _starts = 0;
    int _port = 0;
    std::string _holder;
    std::filesystem::path _log;
};

class ClusterTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts `count` more nodes at once with these options besides the
    // fixture's own (database, bus, name, port, TLS).
    std::vector<Node*> start_nodes(int count, const std::vector<std::string>& extra_args = {});
    // The n-th player of PLAYERS (its own account), made on first use.
    LineClient& player(int n);
    // A second client of the n-th player's account (another computer).
    std::unique_ptr<LineClient> another_client(int n);

    // Seats players[i] on nodes[i]: the first creates the party, the others
    // join by its code at once; waits until everyone's roster shows them all
    // online. Returns the party's code.
    std::string form_party(const std::vector<int>& players, const std::vector<Node*>& nodes);
    // Whether the player's newest roster shows exactly `names`, all online.
    static bool roster_all_online(const Json& roster, const std::vector<std::string>& names);
    std::vector<std::string> names(const std::vector<int>& players) const;

    void restart_redis();
    void stop_postgres();
    void start_postgres();

    std::filesystem::path _dir;
    std::vector<std::unique_ptr<Node>> _nodes;
    std::unique_ptr<LineClient> _players[PLAYER_COUNT];

private:
    std::unique_ptr<TempDir> _temp;
};

// Waits until every listed player has heard `news` ("type name") since
// `since`; a failure names who did not.
void everyone_hears(const std::vector<LineClient*>& players, const std::string& news, Clock::time_point since,
                    std::chrono::milliseconds limit = std::chrono::seconds(15));
// How often `news` is among what the player heard since `since`.
std::size_t times_heard(const LineClient& player, const std::string& news, Clock::time_point since);

// The party request that makes a new party and the one that joins by code.
Json create_request(const std::string& request_id);
Json join_request(const std::string& code);

}  // namespace wvl::test
