/*
 * Gives the party-server tests a server on its own thread and two kinds of client. ClientRun
 * drives the product's network thread and lets a test wait on the events it produces, while
 * RawClient speaks TLS line by line, so a test can send whatever it likes. The fixture creates the
 * folder, certificate variables and accounts first; a test may then adjust the options before it
 * starts the server. Server and clients share port 8765, so only one server can listen at a time.
 * Log lines and client settings cross threads and are guarded by mutexes.
 */
#include "tests/party_server/server_fixture.h"

#include <asio/connect.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>

#include <cstdlib>
#include <random>

#include "core/validation_error.h"
#include "link/wire.h"
#include "server/server_tls.h"
#include "tests/support/test_pki.h"

namespace wvl::party::testing {

using wvl::test::TestPki;

ClientRun::ClientRun(std::string name, std::string login, std::string password, PartyRequest party) {
    config_.player_name = std::move(name);
    config_.auth_mode = "accounts";
    config_.account_email = std::move(login);
    config_.account_password = std::move(password);
    config_.server_host = "127.0.0.1";
    config_.server_port = 8765;
    config_.generation = 1;
    config_.party = std::move(party);
}

ClientRun::~ClientRun() { stop(); }

// Switches the client to legacy mode; call it before start so that the first connection already
// uses the secret.
void ClientRun::use_room_secret(std::string secret) {
    std::lock_guard lock(mutex_);
    config_.auth_mode = "legacy";
    config_.room_secret = std::move(secret);
}

void ClientRun::start() {
    LinkTimings timings;
    timings.connect_limit = std::chrono::milliseconds(4000);
    timings.answer_limit = std::chrono::milliseconds(6000);
    timings.retry_delay = std::chrono::milliseconds(200);
    timings.credentials_wait = std::chrono::milliseconds(100);
    timings.roster_interval = std::chrono::milliseconds(100);
    timings.supervision = std::chrono::milliseconds(20);
    timings.close_limit = std::chrono::milliseconds(500);
    timings.heartbeat_interval = std::chrono::milliseconds(50);
    thread_ = std::make_unique<NetworkThread>(
        queue_,
        [this] {
            // The network thread gets a copy taken under the lock, so a test can change the party
            // while it runs.
            std::lock_guard lock(mutex_);
            return config_;
        },
        timings, [](std::string_view) {});
    thread_->start();
}

void ClientRun::stop() {
    // Makes a second call harmless: the destructor calls stop again after a test has already done
    // so.
    if (!thread_) return;
    thread_->stop();
    EXPECT_TRUE(thread_->wait_for(std::chrono::seconds(15)));
    thread_.reset();
}

void ClientRun::change_party(PartyRequest party) {
    {
        // The lock ends before reconnect, because the settings callback takes the same mutex. The
        // new party and its higher generation are in place by the time the thread is told to
        // reconnect. The client must have been started.
        std::lock_guard lock(mutex_);
        config_.party = std::move(party);
        ++config_.generation;
    }
    thread_->reconnect();
}

Json ClientRun::party() {
    Json party;
    // Later records overwrite earlier ones, so the newest party wins; with none the result is
    // null.
    for (const auto& record : events.all())
        if (record.type() == "party_ready") party = record.fields()["party"];
    return party;
}

Json ClientRun::last_roster() {
    Json roster;
    for (const auto& record : events.all())
        if (record.type() == "roster") roster = record.fields();
    return roster;
}

bool ClientRun::wait_roster(const std::function<bool(const Json&)>& done) {
    return events.wait_until([&](const auto& records) {
        // Searches from the end and judges only the newest roster, so an older one that once
        // matched does not count.
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->type() == "roster") return done(it->fields());
        return false;
    });
}

RawClient::RawClient() {
    context_.load_verify_file(TestPki::shared().ca.string());
    context_.set_verify_mode(asio::ssl::verify_peer);
    SSL_set1_host(stream_.native_handle(), "127.0.0.1");
}

RawClient::~RawClient() {
    // Closes the socket with no TLS goodbye, so the server sees an abrupt loss. The error is
    // dropped because a destructor must not throw.
    std::error_code ignored;
    stream_.next_layer().close(ignored);
}

bool RawClient::connect() {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 8765);
    // A refused TCP connection throws here; only a failed handshake is reported as false.
    stream_.next_layer().connect(endpoint);
    std::error_code error;
    stream_.handshake(asio::ssl::stream_base::client, error);
    return !error;
}

// Nothing is added to the line, so the caller supplies the newline, or leaves it out to send an
// unfinished message.
void RawClient::send_line(const std::string& line) { asio::write(stream_, asio::buffer(line)); }

void RawClient::send(const Json& message) { send_line(encode_message(message)); }

Json RawClient::read(std::chrono::milliseconds limit) {
    std::optional<std::error_code> done;
    // A blocking read has no time limit, so the read is started asynchronously and the context is
    // run for at most the limit. The handler filling in done tells the two endings apart.
    asio::async_read_until(stream_, buffer_, '\n', [&](std::error_code error, std::size_t) { done = error; });
    // An io_context that ran out of work stays stopped, and without a restart the next run would
    // return at once.
    io_.restart();
    io_.run_for(limit);
    if (!done) {
        std::error_code ignored;
        stream_.next_layer().cancel(ignored);
        io_.restart();
        // Runs the cancelled read's handler now. It refers to the local variable done, which must
        // not be gone when the handler writes to it.
        io_.run();
        return nullptr;
    }
    // Null stands for a closed connection here and for a timeout above. Bytes that arrived before
    // the close are still parsed.
    if (*done && buffer_.size() == 0) return nullptr;
    std::istream in(&buffer_);
    std::string line;
    // Takes one line only; further lines received with it stay in the buffer for the next read.
    std::getline(in, line);
    return Json::parse(line);
}

Json RawClient::read_type(const std::string& type, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The limit covers the whole search, not each message: with 1000 ms, an unwanted message
        // after 300 ms leaves 700 ms for the next. Messages of other types are dropped.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        Json message = read(left);
        if (message.is_null() || message.value("type", "") == type) return message;
    }
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        std::optional<std::error_code> done;
        asio::async_read_until(stream_, buffer_, '\n', [&](std::error_code error, std::size_t) { done = error; });
        io_.restart();
        io_.run_for(left);
        if (!done) {
            std::error_code ignored;
            stream_.next_layer().cancel(ignored);
            io_.restart();
            io_.run();
            return false;
        }
        // Any read error counts as closed; a line that arrives is thrown away and the wait goes
        // on.
        if (*done) return true;
        // Must empty the buffer, or the next read would find the same newline at once and loop
        // without touching the socket.
        buffer_.consume(buffer_.size());
    }
}

std::size_t RawClient::flood(const std::string& line, std::size_t count) {
    std::string block;
    for (std::size_t i = 0; i < 1000; ++i) block += line;
    std::size_t written = 0;
    // Sends whole blocks of 1000 lines, so the count is rounded up: 2500 becomes 3000. The result
    // is in bytes and includes a last block cut short by an error.
    for (std::size_t sent = 0; sent < count; sent += 1000) {
        std::error_code error;
        written += asio::write(stream_, asio::buffer(block), error);
        if (error) break;
    }
    return written;
}

// Only builds the message, so a test can spoil a field before sending it. The instance id is the
// same for every caller.
Json RawClient::auth(const std::string& name, const std::string& login, const std::string& password, const Json& party) {
    Json auth = Json::object();
    auth["type"] = "auth";
    auth["player_name"] = name;
    auth["protocol_version"] = 2;
    auth["client_version"] = "6.5.1";
    auth["client_instance_id"] = "00112233445566778899aabbccddeeff";
    auth["party"] = party;
    auth["email"] = login;
    auth["password"] = password;
    return auth;
}

void ServerFixture::SetUp() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("warvel-party-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    const auto& pki = TestPki::shared();
    setenv("WVL_TLS_CA", pki.ca.c_str(), 1);
    setenv("WVL_TLS_CERT", pki.server_ip.cert.c_str(), 1);
    setenv("WVL_TLS_KEY", pki.server_ip.key.c_str(), 1);
    store_ = std::make_shared<accounts::AccountStore>(dir_ / "accounts.db");
    store_->create(ANA_LOGIN, ANA_PASSWORD);
    store_->create(BIA_LOGIN, BIA_PASSWORD);
    store_->create(SHARED_LOGIN, SHARED_PASSWORD, true, true);
    // Short times keep the tests quick; the product's are the defaults.
    options_.party.timeout_ms = 1000;
    options_.tick = std::chrono::milliseconds(50);
    options_.access_check = std::chrono::milliseconds(300);
}

void ServerFixture::TearDown() {
    // The server goes first, since its thread may still be using the files and accounts removed
    // below.
    stop_server();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    unsetenv("WVL_TLS_CERT");
    unsetenv("WVL_TLS_KEY");
    unsetenv("WVL_TLS_CA");
}

void ServerFixture::start_server() {
    // The sink runs on the server's thread as well, hence the lock that server_log also takes.
    log_ = std::make_unique<ServerLog>([this](std::string_view line) {
        std::lock_guard lock(log_mutex_);
        log_lines_.emplace_back(line);
    });
    const bool legacy = options_.mode == "legacy";
    // Each attempt gets a newly built server, so nothing is left over from a failed listen. Legacy
    // mode is given no account store.
    auto make = [&] {
        return std::make_unique<PartyServer>(options_, server_tls(options_.mode), legacy ? nullptr : store_, *log_);
    };
    server_ = make();
    // The port may still be held by the previous test's server, or by a party
    // double of another test program: wait up to 30 s for it, as the double does.
    for (int attempt = 0;; ++attempt) {
        try {
            server_->listen();
            break;
        } catch (const std::system_error&) {
            // Attempts 0 to 300 each wait 100 ms; the next failure is passed on to the test.
            if (attempt > 300) throw;
            server_ = make();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Listening is already done, so a client may connect as soon as this function returns, even
    // before the thread runs.
    thread_ = std::thread([this] { server_->run(); });
}

void ServerFixture::stop_server() {
    if (!server_) return;
    server_->stop();
    // The thread is inside run on this object, so it must be joined before the server is
    // destroyed.
    if (thread_.joinable()) thread_.join();
    server_.reset();
}

std::vector<std::string> ServerFixture::server_log() {
    std::lock_guard lock(log_mutex_);
    return log_lines_;
}

bool ServerFixture::logged(const std::string& fragment, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looks before checking the clock, so even a zero limit gets one search. Each round works
        // on a copy, and the server can log meanwhile.
        for (const auto& line : server_log())
            if (line.find(fragment) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace wvl::party::testing
