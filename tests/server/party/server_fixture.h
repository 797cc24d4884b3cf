#pragma once

// The real party server over TLS on a free port of 127.0.0.1 with a real
// account database, driven by the client's own NetworkThread and by a raw TLS client
// for what the client never does on its own (stop reading, go silent, lag).

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json_writer.h"
#include "link/network_thread.h"
#include "protocol/party_request.h"
#include "server/account_store.h"
#include "server/party/party_server.h"
#include "tests/support/event_log.h"

namespace wvl::test {

using party::PartyServer;
using party::ServerLog;
using party::ServerOptions;

inline constexpr const char* ANA_LOGIN = "ana@example.com";
inline constexpr const char* ANA_PASSWORD = "senha-da-ana-1";
inline constexpr const char* BIA_LOGIN = "bia";
inline constexpr const char* BIA_PASSWORD = "senha-da-bia-1";
inline constexpr const char* SHARED_LOGIN = "teste";
inline constexpr const char* SHARED_PASSWORD = "teste-123";
// The party the tests create and the lobby choice, as a client sends them.
inline const PartyRequest CREATE = PartyRequest::create("4c1d9a0b7e2f43d6a8b5c3e1f0a9d7b6", "Aurera", "Asura Palace");
inline const Json LOBBY{{"action", "lobby"}};

// One client program: its queue, its configuration and its network thread.
class ClientRun {
public:
    // Signs in to the server on 127.0.0.1:`port`.
    ClientRun(int port, std::string name, std::string login, std::string password, PartyRequest party);
    ~ClientRun();

    // Legacy mode: plain TCP and the room secret instead of an account.
    void use_room_secret(std::string secret);
    // Heartbeats at this pace instead of the quick tests' 20 a second.
    void heartbeat_every(std::chrono::milliseconds interval) { _heartbeat_interval = interval; }
    void start();
    void stop();
    // Changes the configuration (new generation) and asks for a reconnect.
    void change_party(PartyRequest party);
    // Signs in again with this password (new generation, reconnect), as a
    // user who signs out and back in within one run of the client.
    void change_password(std::string password);

private:
    std::shared_ptr<EventQueue> _queue = std::make_shared<EventQueue>();
    std::optional<std::chrono::milliseconds> _heartbeat_interval;

public:
    wvl::test::EventLog events{*_queue};
    // The party of the newest `party_ready`, null before one.
    Json party();
    // The newest roster event's fields, null before one.
    Json last_roster();
    bool wait_roster(const std::function<bool(const Json& roster)>& done);
    // What the network thread wrote to its log so far.
    std::vector<std::string> log_lines();

private:
    std::mutex _mutex;
    std::vector<std::string> _log_lines;
    LinkSettings _config;
    std::unique_ptr<NetworkThread> _thread;
    int _port;
};

// A line-by-line TLS client without the client's rules.
class RawClient {
public:
    // Connects from `source`, any address of 127.0.0.0/8, as a client of another address would.
    explicit RawClient(int port, std::string source = "127.0.0.1");
    ~RawClient();
    // Bytes written before TLS on connect(), as a balancer's header is; each
    // call one write, 100 ms after the one before.
    void send_first(std::string bytes) { _preface.push_back(std::move(bytes)); }
    // Connects and completes TLS; false when the server closed first.
    bool connect();
    void send_line(const std::string& line);
    void send(const Json& message);
    // The next line parsed, or null when the stream ended or `limit` passed.
    Json read(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next message of the type, skipping others.
    Json read_type(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the server ends the stream within `limit` (lines before it are skipped).
    bool wait_closed(std::chrono::milliseconds limit);
    // Writes without reading; stops at the first failed write. Returns bytes written.
    std::size_t flood(const std::string& line, std::size_t count);

    static Json auth(const std::string& name, const std::string& login, const std::string& password, const Json& party);

private:
    // Reads up to the next newline; the read's result, or none when `limit` passed first.
    std::optional<std::error_code> read_line_within(std::chrono::milliseconds limit);

    asio::io_context _io;
    asio::ssl::context _context{asio::ssl::context::tls_client};
    asio::ssl::stream<asio::ip::tcp::socket> _stream{_io, _context};
    asio::streambuf _buffer;
    int _port;
    std::string _source;
    std::vector<std::string> _preface;
    bool _ended = false;  // a read has seen the end of the stream
};

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server with the fixture's options (tweak `_options` first).
    void start_server();
    void stop_server();
    // The port the running server listens on.
    int port() const;
    std::vector<std::string> server_log();
    bool logged(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when some run of 43 URL-safe characters in the text is a resume
    // token the server stored (it keeps only their SHA-256): a test never
    // learns a client's token otherwise.
    bool holds_a_stored_token(const std::string& text);

    std::filesystem::path _dir;
    std::shared_ptr<accounts::AccountStore> _store;
    ServerOptions _options;
    std::unique_ptr<PartyServer> _server;

private:
    std::mutex _log_mutex;
    std::vector<std::string> _log_lines;
    std::unique_ptr<ServerLog> _log;
    std::thread _thread;
};

}  // namespace wvl::test
