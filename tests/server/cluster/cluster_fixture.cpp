/*
 * Sets up Redis, Postgres and player accounts once for the test program, then runs warvel-server
 * processes and line clients against them. The global environment fills one shared
 * ClusterServices; each test's SetUp clears what earlier tests left there, start_nodes launches
 * nodes on it, and TearDown ends the nodes before the clients. A node's port and identity are
 * learned only from its log, so wait_serving must succeed before anything connects to it. Each
 * start of a node writes its own log file, and the counting methods read them all, across
 * restarts.
 */
#include "tests/server/cluster/cluster_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "server/store.h"
#include "tests/server/bus/redis_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/postgres_server.h"
#include "tests/support/test_pki.h"

// Handed to posix_spawn, so children inherit the variables ClusterEnvironment::SetUp sets.
extern char** environ;

namespace wvl::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts a program of the tree with standard input from `input` (the null
// device when empty) and standard output and error to `output`.
pid_t spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& input,
            const fs::path& output) {
    const std::string exe = (program_dir() / program).string();
    std::vector<std::string> words{exe};
    words.insert(words.end(), args.begin(), args.end());
    // argv points into the strings of words, so words must be complete first: growing it later
    // could move the strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The actions run in order, so descriptor 1 is already the output file here; sharing it keeps
    // both streams in one file without overwriting each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn returns the error number instead of setting errno.
    const int error = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + exe + ": " + std::strerror(error));
    return pid;
}

// Reaps the child and folds its end into one number as a shell does: the exit code, or 128 plus
// the signal, so a SIGKILL (9) gives 137.
int wait_status(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs warvel-admin to its end; throws with its output when it fails.
void admin(const std::vector<std::string>& args, const fs::path& dir, const std::string& tag,
           const std::string& stdin_text = {}) {
    // Left empty when there is no text, which makes spawn() use the null device.
    fs::path input;
    if (!stdin_text.empty()) {
        input = dir / (tag + ".in");
        write_bytes(input, stdin_text + "\n");
    }
    const fs::path out = dir / (tag + ".out");
    if (wait_status(spawn("warvel-admin", args, input, out)) != 0)
        throw std::runtime_error("warvel-admin " + tag + " failed:\n" + read_bytes(out));
}

std::string login_of(const std::string& name) {
    std::string login;
    // The cast matters because tolower() is undefined for a negative char.
    for (char c : name) login += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return login + "@cluster.example.com";
}

// Holds null pointers until ClusterEnvironment::SetUp has run; ClusterTest::SetUp checks postgres
// for that.
ClusterServices services;

::testing::Environment* const environment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

}  // namespace

ClusterServices& ClusterServices::get() { return services; }

void ClusterEnvironment::SetUp() {
    ClusterServices& s = services;
    s.dir = make_temp_folder("warvel-cluster");
    // The server's settings go into this process's own environment, which spawn() passes on, so
    // they must be set before the first node is launched.
    const TestPki& pki = TestPki::shared();
    ::setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
    ::setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
    ::setenv("WVL_AUTH_MODE", "accounts", 1);
    s.redis = &shared_redis();
    s.bus = "unix://" + s.redis->address().socket.string();
    s.postgres = &PostgresServer::shared();
    s.database = s.postgres->fresh_database("cluster");
    // Runs to its end before the accounts are created, as those need the tables.
    admin({"--database", s.database, "migrate"}, s.dir, "migrate");
    // The accounts at once: each costs a key derivation.
    std::vector<std::pair<pid_t, std::string>> running;
    for (int i = 0; i < PLAYER_COUNT; ++i) {
        const std::string login = login_of(PLAYERS[i]);
        // The password comes from the part of the login before the @: a login starting "ana@" gets
        // "senha-ana-123".
        Account account{login, "senha-" + login.substr(0, login.find('@')) + "-123"};
        // The commands run at the same time, so each needs input and output files of its own.
        const std::string tag = "create-" + std::to_string(i);
        const fs::path input = s.dir / (tag + ".in");
        write_bytes(input, account.password + "\n");
        running.emplace_back(
            spawn("warvel-admin", {"--database", s.database, "create", account.login}, input, s.dir / (tag + ".out")),
            tag);
        // Kept in the order of PLAYERS: player(n) pairs PLAYERS[n] with accounts[n].
        s.accounts.push_back(account);
    }
    // Waiting in start order is enough, since a child that ends early keeps its status until it is
    // waited for.
    for (const auto& [pid, tag] : running)
        if (wait_status(pid) != 0)
            throw std::runtime_error("warvel-admin " + tag + " failed:\n" + read_bytes(s.dir / (tag + ".out")));
}

Node::Node(std::string name, std::vector<std::string> extra_args, fs::path dir)
    : _name(std::move(name)), _args(std::move(extra_args)), _dir(std::move(dir)) {}

Node::~Node() { terminate(); }

// Returns once the process is started, not once it serves. The port and holder of an earlier run
// are cleared so that they cannot be taken for this one's; the log name carries the start number,
// as in t1-n1-2.log for a second start.
void Node::launch() {
    ClusterServices& s = ClusterServices::get();
    _log = _dir / (_name + "-" + std::to_string(++_starts) + ".log");
    _port = 0;
    _holder.clear();
    // Port 0 lets the system pick a free port, which wait_serving reads back from the log.
    std::vector<std::string> args = {"--local", "--database", s.database,    "--bus",     s.bus, "--node",
                                     _name,     "--listen",   "127.0.0.1:0", "--threads", "1"};
    args.insert(args.end(), _args.begin(), _args.end());
    _pid = spawn("warvel-server", args, {}, _log);
}

// Polls the log until both the serving and the listening line are there, in either order. The name
// goes into the pattern unescaped, so it must hold no regex characters; those from start_nodes are
// letters, digits and hyphens.
bool Node::wait_serving(std::chrono::milliseconds limit) {
    const std::regex serving("cluster: node (" + _name + "#[^ ]+) serving");
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        const std::string text = log();
        std::smatch holder, port;
        if (std::regex_search(text, holder, serving) && std::regex_search(text, port, listening)) {
            _holder = holder[1];
            _port = std::stoi(port[1]);
            return true;
        }
        int status = 0;
        // A node that died while starting fails at once instead of using up the limit. This call
        // has reaped it, so _pid is reset and terminate() will not signal a stale pid.
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void Node::kill9() {
    if (_pid <= 0) return;
    ::kill(_pid, SIGKILL);
    wait_status(_pid);
    _pid = -1;
}

void Node::pause() { ::kill(_pid, SIGSTOP); }

void Node::resume() { ::kill(_pid, SIGCONT); }

void Node::terminate() {
    // With a pid of -1, kill() would reach every process the user may signal. Below, SIGCONT goes
    // first so that a paused node can act on SIGTERM.
    if (_pid <= 0) return;
    ::kill(_pid, SIGCONT);
    ::kill(_pid, SIGTERM);
    // A hung shutdown is a fault of its own; the test's log shows it.
    for (int i = 0; i < 1500; ++i) {
        int status = 0;
        if (::waitpid(_pid, &status, WNOHANG) == _pid) {
            _pid = -1;
            // A stop that ends badly (a crash, a sanitizer's report) is a fault.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "node " << _name << " ended with status " << status << ":\n"
                << log();
            return;
        }
        // 1500 rounds of 10 ms make the 15 s named in the failure.
        std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "node " << _name << " did not stop within 15 s of SIGTERM";
    // After the failure is recorded the process is still killed, so it does not outlive the test.
    kill9();
}

std::string Node::log() const { return _log.empty() ? std::string() : read_bytes(_log); }

std::string Node::all_logs() const {
    std::string text;
    for (int i = 1; i <= _starts; ++i)
        text += "--- " + _name + " start " + std::to_string(i) + "\n" +
                read_bytes(_dir / (_name + "-" + std::to_string(i) + ".log"));
    return text;
}

bool Node::wait_log(const std::string& fragment, std::chrono::milliseconds limit) const {
    return eventually([&] { return log().find(fragment) != std::string::npos; }, limit);
}

std::size_t Node::count_in_log(const std::string& fragment) const {
    const std::string text = all_logs();
    std::size_t count = 0;
    // Moves on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// Gives the holder names, in log order, under which this node has reported serving, over all its
// starts.
std::vector<std::string> Node::served() const {
    const std::regex serving("cluster: node (" + _name + "#[^ ]+) serving");
    const std::string text = all_logs();
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), serving); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

void ClusterTest::SetUp() {
    ClusterServices& s = ClusterServices::get();
    ASSERT_NE(s.postgres, nullptr) << "the cluster environment did not start";
    _temp = std::make_unique<TempDir>("warvel-cluster-test");
    _dir = _temp->path();
    // What an earlier test left: its parties, seats, tokens, counters and leases.
    s.postgres->start_if_stopped();
    // Needs Postgres running, which an earlier test may have stopped. The accounts are created
    // once for the whole program and must outlast each test.
    PostgresServer::empty_tables(s.database, {"accounts"});
    // The server is configured without snapshots or an append-only file, so a restart brings it
    // back empty.
    restart_redis();
}

void ClusterTest::TearDown() {
    // Nodes first: a node closes live connections at once, while one a
    // client has just left can hold its shutdown for seconds.
    for (auto& node : _nodes) node->terminate();
    for (auto& player : _players) player.reset();
    // The nodes' own account of a failure; WVL_TEST_NODE_LOGS=1 shows it always.
    if (HasFailure() || std::getenv("WVL_TEST_NODE_LOGS"))
        for (auto& node : _nodes) std::cerr << node->all_logs();
    // Only after the logs are printed. The destructors call terminate() again, which does nothing
    // for a node already reaped.
    _nodes.clear();
    ClusterServices::get().postgres->start_if_stopped();
    // Last, because the node logs are in this folder.
    _temp.reset();
}

std::vector<Node*> ClusterTest::start_nodes(int count, const std::vector<std::string>& extra_args) {
    // Names never used before in this program, so that nothing an earlier
    // test's node left can pass for one of these.
    static int tests = 0;
    // Counts up only for the first nodes of a test, so a later call in the same test continues the
    // numbering: two nodes and then one more give t1-n1, t1-n2 and t1-n3.
    if (_nodes.empty()) ++tests;
    std::vector<Node*> started;
    for (int i = 0; i < count; ++i) {
        const std::string name = "t" + std::to_string(tests) + "-n" + std::to_string(_nodes.size() + 1);
        _nodes.push_back(std::make_unique<Node>(name, extra_args, _dir));
        _nodes.back()->launch();
        // The pointer stays valid when _nodes grows, since the vector holds unique_ptrs; it ends
        // with TearDown.
        started.push_back(_nodes.back().get());
    }
    // All nodes are launched before any is waited for, so they start side by side. A node that
    // fails to serve is recorded as a failure but still returned.
    for (Node* node : started) EXPECT_TRUE(node->wait_serving()) << node->all_logs();
    return started;
}

LineClient& ClusterTest::player(int n) {
    // Made on first use and kept until TearDown, so later calls reach the same client.
    if (!_players[n]) _players[n] = std::make_unique<LineClient>(PLAYERS[n], ClusterServices::get().accounts[n]);
    return *_players[n];
}

// A second client on the same account as player(n). The caller owns it, and TearDown does not know
// of it.
std::unique_ptr<LineClient> ClusterTest::another_client(int n) {
    return std::make_unique<LineClient>(PLAYERS[n], ClusterServices::get().accounts[n]);
}

std::vector<std::string> ClusterTest::names(const std::vector<int>& players) const {
    std::vector<std::string> out;
    for (int n : players) out.push_back(PLAYERS[n]);
    return out;
}

// True only when the roster has exactly as many entries as names, room_count agrees, and each name
// is there and online. A missing room_count reads as -1 and so never matches.
bool ClusterTest::roster_all_online(const Json& roster, const std::vector<std::string>& names) {
    if (!roster.is_object() || !roster.contains("players") || !roster["players"].is_array()) return false;
    const Json& players = roster["players"];
    if (players.size() != names.size() || roster.value("room_count", -1) != static_cast<int>(names.size()))
        return false;
    for (const std::string& name : names) {
        bool found = false;
        for (const Json& entry : players)
            if (entry.value("name", "") == name && entry.value("online", false)) found = true;
        if (!found) return false;
    }
    return true;
}

// The first player creates the party and the others join it, players[i] through nodes[i], so nodes
// must be at least as long as players, and players not empty. Failures are recorded, not thrown;
// the code is empty when no party was made.
std::string ClusterTest::form_party(const std::vector<int>& players, const std::vector<Node*>& nodes) {
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    std::string request_id;
    for (int i = 0; i < 32; ++i) request_id += hex[random() % 16];
    LineClient& creator = player(players[0]);
    const Json ready = creator.sign_in(nodes[0]->port(), LineClient::Connect().into(create_request(request_id)));
    EXPECT_EQ(ready.value("type", ""), "ready") << ready.dump();
    const std::string code = creator.party_code();
    EXPECT_FALSE(code.empty()) << ready.dump();
    if (code.empty()) return code;
    // Every joiner connects before any answer is read, so the joins may overlap on different
    // nodes.
    for (std::size_t i = 1; i < players.size(); ++i)
        player(players[i]).connect(nodes[i]->port(), LineClient::Connect().into(join_request(code)));
    bool seated = !code.empty();
    for (std::size_t i = 1; i < players.size(); ++i) {
        const Json answer = player(players[i]).answer();
        EXPECT_EQ(answer.value("type", ""), "ready") << PLAYERS[players[i]] << ": " << answer.dump();
        seated = seated && answer.value("type", "") == "ready";
    }
    // With a player refused, the full roster could not appear, so the waits below are skipped.
    if (!seated) return code;
    const auto all = names(players);
    // Each player must see the full roster on its own connection, so news sent afterwards has
    // everyone there to hear it.
    for (int n : players)
        EXPECT_TRUE(player(n).wait_roster([&](const Json& roster) { return roster_all_online(roster, all); }))
            << PLAYERS[n] << ": " << player(n).last_roster().dump();
    return code;
}

// The server keeps its folder and so its socket path, which leaves the bus address given to the
// nodes valid.
void ClusterTest::restart_redis() {
    ClusterServices::get().redis->stop();
    ClusterServices::get().redis->start();
}

void ClusterTest::stop_postgres() { ClusterServices::get().postgres->stop(); }

void ClusterTest::start_postgres() { ClusterServices::get().postgres->start(); }

void everyone_hears(const std::vector<LineClient*>& players, const std::string& news, Clock::time_point since,
                    std::chrono::milliseconds limit) {
    // The limit applies to each player in turn, not to the whole group.
    for (LineClient* player : players)
        EXPECT_TRUE(player->wait(
            [&](const std::vector<Received>& lines) {
                const auto heard = news_of(lines, player->name(), since);
                return std::find(heard.begin(), heard.end(), news) != heard.end();
            },
            limit))
            << player->name() << " never heard " << news;
}

// Counts exact matches among the lines received so far and does not wait, so call it once the news
// has had time to arrive.
std::size_t times_heard(const LineClient& player, const std::string& news, Clock::time_point since) {
    const auto heard = news_of(player.lines(), player.name(), since);
    return static_cast<std::size_t>(std::count(heard.begin(), heard.end(), news));
}

Json create_request(const std::string& request_id) {
    return Json{{"action", "create"}, {"request_id", request_id}, {"world", "Aurera"}, {"hunt", "Asura Palace"}};
}

Json join_request(const std::string& code) { return Json{{"action", "join"}, {"code", code}}; }

}  // namespace wvl::test
