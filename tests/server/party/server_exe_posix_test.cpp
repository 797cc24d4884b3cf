/*
 * Runs the built warvel-server program as a child process and judges it from outside: by its log,
 * its exit status, its standard output, the certificate it presents and the clients it serves.
 * ServerProcess forks the program with standard error sent to a file, and the tests poll that file
 * for a sentence before the next step, so the log's wording is part of what is tested. Settings
 * reach the child through the environment, which must therefore be set before a ServerProcess is
 * made. After that signals drive it: SIGHUP to reload its certificate, SIGTERM for a clean stop,
 * SIGKILL for a crash.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include <asio/ssl.hpp>
#include <openssl/pem.h>

#include "tests/server/party/server_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/test_pki.h"

namespace wvl::test {
namespace {

// Runs warvel-server with the fixture's environment; standard error goes to a file.
struct ServerProcess {
    // Positive only while there is a child not yet reaped; wait_exit sets it back to -1. Signals
    // must be sent before wait_exit has succeeded, since kill() on -1 goes to every process the
    // user may signal.
    pid_t pid = -1;
    std::filesystem::path log;

    // The child truncates the log file when it starts, so a test that starts two servers gives
    // each its own file when it wants to tell their texts apart. With no out_file the child keeps
    // the test program's standard output.
    ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& log_file,
                  const std::filesystem::path& out_file = {})
        : log(log_file) {
        // Everything the child needs is made before the fork.
        std::string exe = (program_dir() / "warvel-server").string();
        // execv takes writable char pointers, and args is const, so the strings are copied first.
        // The copy is complete before any data() is taken: growing it afterwards would leave argv
        // with dangling pointers.
        std::vector<std::string> copy = args;
        std::vector<char*> argv{exe.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            FILE* err = std::freopen(log_file.c_str(), "w", stderr);
            if (!out_file.empty()) err = std::freopen(out_file.c_str(), "w", stdout);
            (void)err;
            // execv returns only on failure. _exit then ends the child without running the test
            // program's exit handlers or flushing its copied buffers, and wait_exit reports 127,
            // which none of the tests accepts as a result.
            execv(exe.c_str(), argv.data());
            _exit(127);
        }
    }
    // Reads the whole log again at each call, so a caller gets what has been written up to now.
    // Before the child has created the file the result is an empty string, which the polling loops
    // take as "not yet".
    std::string text() const {
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Looks 300 times, 50 ms apart, so about 15 s at most. The search covers the log from its
    // start: a sentence that is already there matches at once, so a second occurrence has to be
    // awaited with wait_until_text instead.
    bool wait_text(const std::string& fragment) const {
        for (int i = 0; i < 300; ++i) {
            if (text().find(fragment) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The exit status, or -1 when it has not ended within 10 s.
    // Generous: a sanitizer build on a busy machine can take seconds to
    // stop; only a server that never stops should fail here.
    int wait_exit() {
        for (int i = 0; i < 600; ++i) {
            int status = 0;
            // WNOHANG keeps the poll from blocking on a server that does not stop. Once waitpid
            // returns the pid the child is reaped and its number may be given to another process,
            // so the field is cleared to keep the destructor from killing a stranger.
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A normal exit gives its own status; death by a signal gives 128 plus the
                // signal's number, as shells do. SIGKILL is 9, so a killed server gives 137, and a
                // test that expects 0 or 1 also fails on a crash.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // Covers a test that ends early on a failed assertion. SIGKILL cannot be caught or ignored, so
    // the blocking waitpid is sure to have an end to wait for, and the server's port and files are
    // released before the next test starts.
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Starts the program on the product's port; another test program may hold
// it for a while, so it starts again until the port is free. Each attempt
// logs to a file of its own (`log_stem`-N.log), so none reads another's text.
std::unique_ptr<ServerProcess> start_on_product_port(const std::vector<std::string>& args,
                                                     const std::filesystem::path& dir, const std::string& log_stem,
                                                     const std::filesystem::path& out_file = {}) {
    std::unique_ptr<ServerProcess> server;
    for (int attempt = 0; attempt < 60; ++attempt) {
        server =
            std::make_unique<ServerProcess>(args, dir / (log_stem + "-" + std::to_string(attempt) + ".log"), out_file);
        // Waits up to 20 s for either outcome, listening or port taken. If neither shows, the loop
        // below still breaks and hands back the server as it is, so callers assert on "listening
        // on" themselves and print the log when it is missing.
        for (int i = 0; i < 400 && server->text().find("listening on") == std::string::npos &&
                        server->text().find("Address already in use") == std::string::npos;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (server->text().find("Address already in use") == std::string::npos) break;
        // The refused program ends by itself; it is reaped here before the half second's pause and
        // the next attempt. An out_file is shared by the attempts, but each child truncates it, so
        // only the last one's output remains.
        server->wait_exit();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return server;
}

// Whether `fragment` shows in the program's log after its first `from`
// characters within 15 s.
bool wait_until_text(const ServerProcess& server, std::size_t from, const std::string& fragment) {
    // The caller takes the log's length before it triggers the event and passes it as `from`, so
    // an earlier copy of the same sentence cannot match. While the log is still no longer than
    // `from`, find simply reports nothing.
    for (int i = 0; i < 300; ++i) {
        if (server.text().find(fragment, from) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

using ServerExecutableTest = ServerFixture;

// No --listen is given, so this also checks the default address and port. The client's departure
// must show in the log before SIGTERM is sent, so that the stop is tested with nobody connected.
// The last check keeps the password out of everything the server logged.
TEST_F(ServerExecutableTest, LocalServerSignsAClientInAndStopsOnSigterm) {
    const std::vector<std::string> args = {"--local", "--db", (_dir / "accounts.db").string()};
    auto server_ptr = start_on_product_port(args, _dir, "server");
    ServerProcess& server = *server_ptr;
    ASSERT_TRUE(server.wait_text("listening on 127.0.0.1:8765 (accounts, TLS)")) << server.text();
    EXPECT_NE(server.text().find("local mode: public checks skipped"), std::string::npos);
    EXPECT_NE(server.text().find("file limit"), std::string::npos);

    ClientRun ana(8765, "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    ana.stop();
    ASSERT_TRUE(server.wait_text("left"));
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
    const std::string log = server.text();
    EXPECT_NE(log.find("signed in as ana@example.com"), std::string::npos) << log;
    EXPECT_EQ(log.find(ANA_PASSWORD), std::string::npos);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What a script reads from the demo server's standard output, "key: value" lines.
std::map<std::string, std::string> demo_lines(const std::string& text) {
    // Each line is split at its first ": ", so a value may hold another one: "login: demo" gives
    // login and demo. Lines without the separator are skipped, and a repeated key keeps its last
    // value.
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (auto colon = line.find(": "); colon != std::string::npos)
            out[line.substr(0, colon)] = line.substr(colon + 2);
    return out;
}

// The demo lines of the output file once all three are there, waiting up to
// 15 s: the demo server prints them after its accounts' key derivations,
// which take seconds under the sanitizers on a busy machine.
std::map<std::string, std::string> wait_demo_lines(const std::filesystem::path& out) {
    // Stops at three different keys. When the time runs out it returns whatever was found, so the
    // caller must check the size before it reads a key: operator[] on the map would quietly add an
    // empty value.
    for (int i = 0; i < 300 && demo_lines(file_text(out)).size() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return demo_lines(file_text(out));
}

TEST_F(ServerExecutableTest, DemoServerPrintsItsLoginAndSeatsSimulatedMembersBesideTheUser) {
    const auto data = _dir / "data";
    const char* old_data = std::getenv("WVL_DATA_DIR");
    // Copied into a string because the pointer getenv gave may stop being valid once setenv
    // changes the same variable. The null test on old_data at the end still tells a variable that
    // was unset from one that was empty.
    const std::string saved = old_data ? old_data : "";
    setenv("WVL_DATA_DIR", data.c_str(), 1);
    std::map<std::string, std::string> printed;
    {
        auto server = start_on_product_port({"--demo"}, _dir, "server", _dir / "server.out");
        ASSERT_TRUE(server->wait_text("listening on 127.0.0.1:8765 (accounts, TLS)")) << server->text();
        printed = wait_demo_lines(_dir / "server.out");
        ASSERT_EQ(printed.size(), 3u) << file_text(_dir / "server.out");
        EXPECT_EQ(printed["ca"], (data / "demo-server" / "ca.crt").string());
        EXPECT_EQ(printed["login"], "demo");
        EXPECT_GE(printed["password"].size(), 12u);
        EXPECT_EQ(server->text().find(printed["password"]), std::string::npos) << "password in the log";

        // The demo server made its own certificate authority, so the client created next has to be
        // pointed at the file the server printed. A path read from standard output is thus proved
        // usable, not only well formed.
        setenv("WVL_TLS_CA", printed["ca"].c_str(), 1);
        ClientRun ana(8765, "Ana", printed["login"], printed["password"],
                      PartyRequest::create(std::string(32, 'e'), "Auroria", "Baratinha"));
        ana.start();
        // Five players are Ana and four simulated members. The roster arrives in steps as they
        // join, so the test waits for the full size instead of checking the first one.
        EXPECT_TRUE(ana.wait_roster([](const Json& roster) { return roster["players"].size() == 5; }))
            << ana.last_roster().dump();
        ana.stop();
        kill(server->pid, SIGTERM);
        EXPECT_EQ(server->wait_exit(), 0);
    }
    // A second run reuses the account and its password.
    {
        // Port 0 lets the system choose a free port, which is enough here since no client
        // connects. The data directory is still the first run's, and comparing the whole map shows
        // that the authority's path, the login and the password all stayed the same.
        ServerProcess again({"--demo", "--listen", "127.0.0.1:0"}, _dir / "server2.log", _dir / "server2.out");
        ASSERT_TRUE(again.wait_text("listening on")) << again.text();
        EXPECT_EQ(wait_demo_lines(_dir / "server2.out"), printed);
        kill(again.pid, SIGTERM);
        EXPECT_EQ(again.wait_exit(), 0);
    }
    if (old_data) setenv("WVL_DATA_DIR", saved.c_str(), 1);
    else unsetenv("WVL_DATA_DIR");
}

// A port nobody listens on now, for a program that must come back on it.
int free_port() {
    asio::io_context io;
    // Binding to port 0 makes the system pick a number, which local_endpoint reads back. The
    // acceptor closes on return, which lets the server bind that number next; nothing reserves it
    // in between, so callers use it straight away.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

std::size_t occurrences(const std::string& text, const std::string& fragment) {
    std::size_t count = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++count;
    return count;
}

// A certificate as DER bytes, for comparing two; frees it.
std::string der_of(X509* cert) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and returns its length, so the
    // buffer is released with OPENSSL_free. DER is binary and may hold zero bytes, hence the
    // string is built from pointer and size.
    const int size = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// The certificate a new TLS connection to the port is shown, as DER.
std::string presented_certificate(int port) {
    asio::io_context io;
    asio::ssl::context context(asio::ssl::context::tls_client);
    // Verification is off because the caller compares the exact bytes: a certificate the client
    // would not accept must still be seen. SSL_get1_peer_certificate hands over a reference of its
    // own, which der_of releases.
    context.set_verify_mode(asio::ssl::verify_none);
    asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
    stream.next_layer().connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    stream.handshake(asio::ssl::stream_base::client);
    return der_of(SSL_get1_peer_certificate(stream.native_handle()));
}

std::string file_certificate(const std::filesystem::path& pem) {
    FILE* file = std::fopen(pem.c_str(), "r");
    X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return der_of(cert);
}

// A renewed certificate without a restart: after SIGHUP new connections get
// the new pair, a connection already open keeps going, and a pair that does
// not load is logged while the one in use stays.
TEST_F(ServerExecutableTest, SighupReloadsTheCertificateAndKeepsTheOldOneWhenTheNewIsBroken) {
    const auto& pki = TestPki::shared();
    const auto cert = _dir / "live-cert.pem", key = _dir / "live-key.pem";
    // Overwrites the two files the server was told about, in place, as a renewal would. The
    // server's paths never change; only a SIGHUP makes it look at the new contents.
    auto put = [&](const CertificatePair& pair) {
        std::filesystem::copy_file(pair.cert, cert, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::copy_file(pair.key, key, std::filesystem::copy_options::overwrite_existing);
    };
    put(pki.server_ip);
    setenv("WVL_TLS_CERT", cert.c_str(), 1);
    setenv("WVL_TLS_KEY", key.c_str(), 1);
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    ServerProcess server({"--local", "--listen", listen, "--db", (_dir / "accounts.db").string()}, _dir / "hup.log");
    // The child received its environment when it was forked, so the test process can return to the
    // usual pair at once without affecting the running server.
    setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
    setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
    ASSERT_TRUE(server.wait_text("listening on " + listen)) << server.text();
    const int port = std::stoi(listen.substr(listen.find(':') + 1));
    EXPECT_EQ(presented_certificate(port), file_certificate(pki.server_ip.cert));

    RawClient open(port);
    ASSERT_TRUE(open.connect());
    open.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, LOBBY));
    ASSERT_EQ(open.read().value("type", ""), "ready");

    put(pki.server_other);
    kill(server.pid, SIGHUP);
    ASSERT_TRUE(server.wait_text("TLS certificate reloaded")) << server.text();
    EXPECT_EQ(presented_certificate(port), file_certificate(pki.server_other.cert));
    // This connection finished its handshake under the first certificate. The pong with the same
    // seq shows that the reload replaced the pair for new handshakes without dropping the sessions
    // already running.
    open.send(Json{{"type", "heartbeat"}, {"seq", 1}});
    EXPECT_EQ(open.read_type("pong")["seq"], 1) << "the open connection keeps its certificate";

    // The first pair's certificate with the other key: refused, nothing changes.
    std::filesystem::copy_file(pki.server_ip.cert, cert, std::filesystem::copy_options::overwrite_existing);
    kill(server.pid, SIGHUP);
    ASSERT_TRUE(server.wait_text("TLS reload failed, keeping the certificate in use")) << server.text();
    EXPECT_EQ(presented_certificate(port), file_certificate(pki.server_other.cert));
    open.send(Json{{"type", "heartbeat"}, {"seq", 2}});
    EXPECT_EQ(open.read_type("pong")["seq"], 2);

    // An RSA certificate with the EC key in use: a key of another type is
    // refused the same way, not loaded to fail every handshake after.
    const auto rsa_key = _dir / "rsa-key.pem";
    write_rsa_self_signed(cert, rsa_key);
    std::filesystem::copy_file(pki.server_other.key, key, std::filesystem::copy_options::overwrite_existing);
    // The failure sentence is already in the log from the mismatched pair above, so the length is
    // noted before the signal and both checks below look only at what comes after it.
    const std::string before = server.text();
    kill(server.pid, SIGHUP);
    ASSERT_TRUE(wait_until_text(server, before.size(), "TLS reload failed, keeping the certificate in use"))
        << server.text();
    EXPECT_EQ(server.text().find("TLS certificate reloaded", before.size()), std::string::npos) << server.text();
    EXPECT_EQ(presented_certificate(port), file_certificate(pki.server_other.cert));
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
}

using ServerRestartTest = ServerFixture;

TEST_F(ServerRestartTest, AKilledServerStartsAgainWithEveryPartyAndItsPlayersReturnWithoutAPassword) {
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    const std::vector<std::string> args = {"--local", "--listen", listen, "--db", (_dir / "accounts.db").string()};
    auto server = std::make_unique<ServerProcess>(args, _dir / "first.log");
    ASSERT_TRUE(server->wait_text("listening on " + listen)) << server->text();
    const int port = std::stoi(listen.substr(listen.find(':') + 1));

    ClientRun ana(port, "Ana", ANA_LOGIN, ANA_PASSWORD,
                  PartyRequest::create("4c1d9a0b7e2f43d6a8b5c3e1f0a9d7b6", "Aurera", "Asura Palace"));
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    const Json party = ana.party();
    const std::string code = party["code"];
    ClientRun bia(port, "Bia", BIA_LOGIN, BIA_PASSWORD, PartyRequest::join(code));
    ClientRun caio(port, "Caio", SHARED_LOGIN, SHARED_PASSWORD, PartyRequest::join(code));
    // Bia's seat is confirmed before Caio starts, which fixes the joining order. Started together
    // they could be seated either way, and the comparison with Ana, Bia, Caio would depend on
    // timing.
    bia.start();
    ASSERT_TRUE(bia.events.wait_for("party_ready"));
    caio.start();
    auto all_back = [](const Json& roster) {
        if (roster["players"].size() != 3) return false;
        for (const auto& p : roster["players"])
            if (p["online"] != true) return false;
        return true;
    };
    ASSERT_TRUE(ana.wait_roster(all_back)) << ana.last_roster();
    auto names = [](const Json& roster) {
        std::vector<std::string> out;
        for (const auto& p : roster["players"]) out.push_back(p["name"]);
        return out;
    };
    const auto order = names(ana.last_roster());
    EXPECT_EQ(order, (std::vector<std::string>{"Ana", "Bia", "Caio"}));

    // A crash: no clean-up of any kind.
    kill(server->pid, SIGKILL);
    // Reaping the killed server first makes sure it has let go of the port and the database before
    // the second one starts with the same arguments.
    EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
    auto again = std::make_unique<ServerProcess>(args, _dir / "second.log");
    ASSERT_TRUE(again->wait_text("listening on " + listen)) << again->text();
    EXPECT_NE(again->text().find("parties restored: 1 of 1"), std::string::npos) << again->text();

    for (ClientRun* client : {&ana, &bia, &caio}) {
        // The count of 2 matters: the first party_ready came from the server that was killed, so
        // only a second one proves the return. The clients are not touched in between; they
        // reconnect by themselves.
        ASSERT_TRUE(client->events.wait_for("party_ready", 2)) << again->text();
        EXPECT_EQ(client->party(), party);
    }
    ASSERT_TRUE(ana.wait_roster([&](const Json& roster) {
        return all_back(roster) && roster["party_id"] == party["id"];
    })) << ana.last_roster();
    EXPECT_EQ(names(ana.last_roster()), order);
    for (ClientRun* client : {&ana, &bia, &caio}) {
        for (const auto& record : client->events.all()) {
            EXPECT_NE(record.type(), "account_error") << record.fields();
            EXPECT_NE(record.type(), "player_left") << record.fields();
        }
    }
    // Each came back by its token (no key derivation) to its own seat, and
    // nobody was told of a return: nobody had been told they were gone.
    const std::string log = again->text();
    // The second server writes to its own log, so the password sign-ins made with the first are
    // not in this text and the expected counts are exactly three and zero.
    EXPECT_EQ(occurrences(log, "by resume token"), 3u) << log;
    EXPECT_EQ(occurrences(log, "by password"), 0u) << log;
    EXPECT_EQ(occurrences(log, "\" reconnected"), 0u) << log;
    for (ClientRun* client : {&ana, &bia, &caio})
        EXPECT_EQ(EventLog::matching(client->events.all(), "reconnected"), 0u);
    ana.stop();
    bia.stop();
    caio.stop();
    kill(again->pid, SIGTERM);
    EXPECT_EQ(again->wait_exit(), 0);
    EXPECT_NE(again->text().find("shutting down"), std::string::npos);
}

// The service manager's side of sd_notify: a datagram socket the program is
// pointed at through NOTIFY_SOCKET.
class NotifySocket {
public:
    // The socket must be bound before the server starts, or its first message would have nowhere
    // to go. The path has to fit sun_path, a short fixed array, so it is kept directly in the
    // test's directory.
    explicit NotifySocket(const std::filesystem::path& path) : _fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // recv gives up after 100 ms, so read_until gets to look at its deadline even when nothing
        // arrives; without this a silent server would block the test for good.
        timeval wait{0, 100000};
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    ~NotifySocket() { close(_fd); }
    // Every message received until `done` holds for them or `limit` passes.
    std::vector<std::string> read_until(const std::function<bool(const std::vector<std::string>&)>& done,
                                        std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(_messages) && std::chrono::steady_clock::now() < deadline) {
            char buffer[512];
            ssize_t n = recv(_fd, buffer, sizeof buffer, 0);
            // One datagram is one message, so nothing has to be split or joined. Messages stay in
            // the field across calls: a later read_until sees the earlier ones too, and returns at
            // once if they already satisfy it.
            if (n > 0) _messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return _messages;
    }

private:
    int _fd;
    std::vector<std::string> _messages;
};

TEST_F(ServerRestartTest, TellsTheServiceManagerReadyAliveAndStopping) {
    NotifySocket manager(_dir / "notify");
    setenv("NOTIFY_SOCKET", (_dir / "notify").c_str(), 1);
    setenv("WATCHDOG_USEC", "400000", 1);  // the program should say it is alive every 0.2 s
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    ServerProcess server({"--local", "--listen", listen, "--db", (_dir / "accounts.db").string()}, _dir / "server.log");
    unsetenv("NOTIFY_SOCKET");
    unsetenv("WATCHDOG_USEC");
    auto count = [](const std::vector<std::string>& messages, const std::string& text) {
        return std::count(messages.begin(), messages.end(), text);
    };
    auto heard =
        manager.read_until([&](const auto& m) { return count(m, "WATCHDOG=1") >= 3; }, std::chrono::seconds(20));
    ASSERT_FALSE(heard.empty()) << server.text();
    // READY=1 has to be the very first message, ahead of any watchdog message. Three of those at
    // 0.2 s apart need well under a second, so the 20 s limit leaves room for a slow start.
    EXPECT_EQ(heard.front(), "READY=1");
    EXPECT_GE(count(heard, "WATCHDOG=1"), 3);
    EXPECT_NE(server.text().find("listening on " + listen), std::string::npos);
    kill(server.pid, SIGTERM);
    heard = manager.read_until([&](const auto& m) { return count(m, "STOPPING=1") >= 1; }, std::chrono::seconds(10));
    EXPECT_EQ(count(heard, "STOPPING=1"), 1);
    EXPECT_EQ(server.wait_exit(), 0);
}

// The service manager may pass a SIGHUP on (a certificate renewed by a
// timer) the moment the program says it is ready: it reloads, and serves on.
TEST_F(ServerRestartTest, ASighupRightAfterReadyReloadsAndTheServerServesOn) {
    NotifySocket manager(_dir / "notify");
    setenv("NOTIFY_SOCKET", (_dir / "notify").c_str(), 1);
    const std::string listen = "127.0.0.1:" + std::to_string(free_port());
    ServerProcess server({"--local", "--listen", listen, "--db", (_dir / "accounts.db").string()}, _dir / "server.log");
    unsetenv("NOTIFY_SOCKET");
    auto heard = manager.read_until([](const auto& m) { return std::find(m.begin(), m.end(), "READY=1") != m.end(); },
                                    std::chrono::seconds(20));
    ASSERT_FALSE(heard.empty()) << server.text();
    // By default SIGHUP ends a process. Sent straight after READY=1, with no wait for a log line,
    // it shows that the handler is in place before the program calls itself ready; otherwise no
    // reload would be logged.
    kill(server.pid, SIGHUP);
    ASSERT_TRUE(server.wait_text("TLS certificate reloaded")) << server.text();
    const int port = std::stoi(listen.substr(listen.find(':') + 1));
    {
        RawClient bia(port);
        ASSERT_TRUE(bia.connect());
        bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, LOBBY));
        EXPECT_EQ(bia.read().value("type", ""), "ready");
    }
    kill(server.pid, SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0) << server.text();
}

// The program's own option, read the way an operator writes it: seconds.
TEST_F(ServerRestartTest, RestartQuietIsGivenInSeconds) {
    for (const std::string seconds : {"30", "0", "3600"}) {
        const std::string listen = "127.0.0.1:" + std::to_string(free_port());
        ServerProcess server(
            {"--local", "--listen", listen, "--db", (_dir / "accounts.db").string(), "--restart-quiet", seconds},
            _dir / ("quiet-" + seconds + ".log"));
        // The sentence repeats the number with its unit, so an option read in another unit would
        // show here. EXPECT rather than ASSERT lets the remaining values run after a failure.
        EXPECT_TRUE(server.wait_text("members back within " + seconds + " s of this start are not announced"))
            << server.text();
        kill(server.pid, SIGTERM);
        EXPECT_EQ(server.wait_exit(), 0);
    }
}

// One command line the server must turn down. `mode` goes into WVL_AUTH_MODE, and `message` is the
// reason expected in the log right after "refusing to start: ".
struct StartCase {
    const char* name;
    std::vector<std::string> args;
    const char* mode;
    std::string message;
};

class ServerRefusesToStartTest : public ServerFixture, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ServerRefusesToStartTest, NamesTheReasonAndExits) {
    std::vector<std::string> args = GetParam().args;
    for (auto& a : args)
        if (a == "DIR") a = _dir.string();
    setenv("WVL_AUTH_MODE", GetParam().mode, 1);
    unsetenv("WVL_ROOM_SECRET");
    ServerProcess server(args, _dir / "server.log");
    // Status 1 is the program's own refusal. It differs from 127, when the program could not be
    // run, and from -1, when it started serving and never ended.
    EXPECT_EQ(server.wait_exit(), 1);
    unsetenv("WVL_AUTH_MODE");
    EXPECT_NE(server.text().find("refusing to start: " + GetParam().message), std::string::npos) << server.text();
}

// WVL_ROOM_SECRET is unset for every case, so legacy_off_loopback breaks two rules at once and its
// expected message shows that the address is reported before the secret. The "Accounts" case shows
// that the mode's name is matched with its exact letter case.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerRefusesToStartTest,
    ::testing::Values(
        StartCase{"public_without_update_channel",
                  {"--db", "DIR/a.db"},
                  "accounts",
                  "O servidor público requer --update-dir e --update-base."},
        StartCase{"public_with_foreign_update_address",
                  {"--update-dir", "DIR", "--update-base", "http://127.0.0.1:8766/"},
                  "accounts",
                  "Endereço de atualizações fora do canal público."},
        StartCase{"public_on_another_port",
                  {"--listen", "127.0.0.1:9000", "--update-dir", "DIR", "--update-base", "https://127.0.0.1:8766/"},
                  "accounts",
                  "O servidor público requer portas 8765/8766."},
        StartCase{"public_with_developer_files",
                  {"--update-dir", "/opt/warvel-dev/updates", "--update-base", "https://127.0.0.1:8766/"},
                  "accounts",
                  "O servidor público não pode usar arquivos do DEV."},
        StartCase{"legacy_off_loopback",
                  {"--listen", "0.0.0.0", "--update-dir", "DIR", "--update-base", "https://127.0.0.1:8766/"},
                  "legacy",
                  "O modo legacy (TCP sem TLS) só escuta em endereço local (127.0.0.1)."},
        StartCase{"legacy_without_secret", {"--local"}, "legacy", "O modo legacy exige WVL_ROOM_SECRET."},
        StartCase{"unknown_mode", {"--local"}, "Accounts", "WVL_AUTH_MODE deve ser legacy ou accounts."},
        StartCase{
            "demo_in_legacy_mode", {"--demo"}, "legacy", "--demo usa o modo de contas (WVL_AUTH_MODE=accounts)."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wvl::test
