#include "tests/server/party/server_fixture.h"

#include <asio/connect.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <fcntl.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "core/platform/system.h"
#include "core/text.h"
#include "core/validation_error.h"
#include "protocol/wire.h"
#include "server/server_tls.h"
#include "server/sqlite.h"
#include "tests/support/build_paths.h"
#include "tests/support/quick_timings.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_pki.h"

namespace wvl::test {

using wvl::test::TestPki;

// Only fills in the settings; nothing connects until start(). No lock is needed here because no
// network thread exists yet.
ClientRun::ClientRun(int port, std::string name, std::string login, std::string password, PartyRequest party)
    : _port(port) {
    _config.player_name = std::move(name);
    _config.auth_mode = "accounts";
    _config.login = std::move(login);
    _config.password = std::move(password);
    _config.server_host = "127.0.0.1";
    _config.generation = 1;
    _config.party = std::move(party);
}

ClientRun::~ClientRun() { stop(); }

// Neither raises the generation nor reconnects, unlike change_party(), so call it before start().
void ClientRun::use_room_secret(std::string secret) {
    std::lock_guard lock(_mutex);
    _config.auth_mode = "legacy";
    _config.room_secret = std::move(secret);
}

void ClientRun::start() {
    // The real server derives a key per sign-in: more time to answer.
    LinkTimings timings = quick_link_timings();
    timings.answer_limit = std::chrono::milliseconds(6000);
    timings.retry_delay = std::chrono::milliseconds(200);
    if (_heartbeat_interval) timings.heartbeat_interval = *_heartbeat_interval;
    // Both callbacks capture this and run against _mutex. The settings one returns a copy made
    // under the lock, so a change made by the test is seen whole or not at all.
    _thread = std::make_unique<NetworkThread>(
        _queue,
        [this] {
            std::lock_guard lock(_mutex);
            return _config;
        },
        timings,
        [this](std::string_view line) {
            std::lock_guard lock(_mutex);
            _log_lines.emplace_back(line);
        });
    _thread->use_port(_port);
    _thread->start();
}

// Does nothing without a thread, so a test may stop the client early and the destructor can call
// this again. The event queue and log lines outlive the thread and stay readable afterwards.
void ClientRun::stop() {
    if (!_thread) return;
    _thread->stop();
    // EXPECT rather than ASSERT: a thread that is late to finish fails the test, but the reset
    // below still runs.
    EXPECT_TRUE(_thread->wait_for(std::chrono::seconds(15)));
    _thread.reset();
}

// The inner block releases _mutex before reconnect(), so the settings callback, which takes the
// same mutex, never has to wait for the reconnect call to return.
void ClientRun::change_party(PartyRequest party) {
    {
        std::lock_guard lock(_mutex);
        _config.party = std::move(party);
        ++_config.generation;
    }
    _thread->reconnect();
}

void ClientRun::change_password(std::string password) {
    {
        std::lock_guard lock(_mutex);
        _config.password = std::move(password);
        ++_config.generation;
    }
    _thread->reconnect();
}

std::vector<std::string> ClientRun::log_lines() {
    std::lock_guard lock(_mutex);
    return _log_lines;
}

Json ClientRun::party() {
    Json party;
    // Goes through the events oldest first and overwrites the result each time, so the last match
    // is what remains.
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

// Only the newest roster is put to the test. If a roster of two is followed by a roster of one, a
// check for two members fails, even though an earlier event would have met it.
bool ClientRun::wait_roster(const std::function<bool(const Json&)>& done) {
    return events.wait_until([&](const auto& records) {
        for (auto it = records.rbegin(); it != records.rend(); ++it)
            if (it->type() == "roster") return done(it->fields());
        return false;
    });
}

RawClient::RawClient(int port, std::string source) : _port(port), _source(std::move(source)) {
    _context.load_verify_file(TestPki::shared().ca.string());
    _context.set_verify_mode(asio::ssl::verify_peer);
    SSL_set1_host(_stream.native_handle(), "127.0.0.1");
}

RawClient::~RawClient() {
    std::error_code ignored;
    // Closes the TCP socket directly, without a TLS shutdown first, so the server sees the
    // connection drop. Errors are ignored because a destructor must not throw.
    _stream.next_layer().close(ignored);
}

bool RawClient::connect() {
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(_port));
    _stream.next_layer().open(endpoint.protocol());
    _stream.next_layer().bind(asio::ip::tcp::endpoint(asio::ip::make_address(_source), 0));
    _stream.next_layer().connect(endpoint);
    std::error_code error;
    for (std::size_t i = 0; i < _preface.size() && !error; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        asio::write(_stream.next_layer(), asio::buffer(_preface[i]), error);
    }
    if (error) return false;
    _stream.handshake(asio::ssl::stream_base::client, error);
    return !error;
}

// Writes the text exactly as given, so the caller supplies the newline. A failed write throws.
void RawClient::send_line(const std::string& line) { asio::write(_stream, asio::buffer(line)); }

void RawClient::send(const Json& message) { send_line(encode_message(message)); }

// Runs one asynchronous read on the calling thread to give it a time limit. Bytes that arrive
// after the newline stay in _buffer, and the next call finds them there before it reads from the
// network.
std::optional<std::error_code> RawClient::read_line_within(std::chrono::milliseconds limit) {
    std::optional<std::error_code> done;
    asio::async_read_until(_stream, _buffer, '\n', [&](std::error_code error, std::size_t) { done = error; });
    // A context that ran out of work in an earlier call stays stopped, and run_for() would return
    // at once without this restart.
    _io.restart();
    _io.run_for(limit);
    if (!done) {
        std::error_code ignored;
        _stream.next_layer().cancel(ignored);
        _io.restart();
        // The read's handler writes to the local `done` by reference, so the cancelled read must
        // complete before this function returns.
        _io.run();
        // The limit passed first: the cancelled read is no end of the stream.
        return std::nullopt;
    }
    if (*done) _ended = true;
    return done;
}

Json RawClient::read(std::chrono::milliseconds limit) {
    const auto done = read_line_within(limit);
    if (!done) return nullptr;
    // An ended stream gives null only when no bytes are left; text that came before the end is
    // still parsed.
    if (*done && _buffer.size() == 0) return nullptr;
    std::istream in(&_buffer);
    std::string line;
    std::getline(in, line);
    return Json::parse(line);
}

Json RawClient::read_type(const std::string& type, std::chrono::milliseconds limit) {
    // One deadline covers the whole search, so a steady flow of other messages can't stretch the
    // limit: each read gets just the time left.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        Json message = read(left);
        if (message.is_null() || message.value("type", "") == type) return message;
    }
}

bool RawClient::wait_closed(std::chrono::milliseconds limit) {
    // A stream already seen to end is not read again: TLS gives no second answer.
    if (_ended) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto done = read_line_within(left);
        if (!done) return false;
        if (*done) return true;
        // Drops what was read, newline included. Left in the buffer, that newline would complete
        // the next read at once and the loop would spin until the deadline.
        _buffer.consume(_buffer.size());
    }
}

// Sends whole blocks of 1000 lines, so the count is rounded up: 1500 writes 2000 lines.
std::size_t RawClient::flood(const std::string& line, std::size_t count) {
    std::string block;
    for (std::size_t i = 0; i < 1000; ++i) block += line;
    std::size_t written = 0;
    for (std::size_t sent = 0; sent < count; sent += 1000) {
        std::error_code error;
        // Added before the error check, so the bytes of a partly written block count too.
        written += asio::write(_stream, asio::buffer(block), error);
        if (error) break;
    }
    return written;
}

// Builds the sign-in message without sending it. The login travels in the "email" field even when
// it is a plain name such as "bia", and the instance id is the same for every message built here.
Json RawClient::auth(const std::string& name, const std::string& login, const std::string& password,
                     const Json& party) {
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

namespace {

// Every test starts from the same three accounts. Their store is made once
// per build tree ("test-templates" beside bin/) and copied, so each test's
// sign-ins derive what an earlier test derived, which the test programs
// remember (tests/support/remembered_kdf.cpp) instead of deriving again.
const std::filesystem::path& accounts_template() {
    namespace fs = std::filesystem;
    // Made on the first call in each process and remembered; the file lock below covers the other
    // processes.
    static const fs::path made = [] {
        const fs::path folder = build_dir() / "test-templates";
        const fs::path store = folder / "party-accounts.db";
        fs::create_directories(folder);
        // Test processes start side by side: the first makes it, the others wait.
        const int lock = ::open((folder / "party-accounts.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + folder.string());
        // An existing file is used as it is, so a change to the account constants takes effect
        // only after the old file is deleted from the build tree.
        if (!fs::exists(store)) {
            // Built in a folder beside the final place, then renamed. The store's name appears
            // only when the file is complete, so a process killed halfway leaves nothing that
            // others would take for a finished store.
            const fs::path part = make_temp_folder("party-accounts", folder);
            {
                // The block closes this store before the checkpoint opens its own connection to
                // the file.
                accounts::AccountStore accounts(part / "accounts.db");
                accounts.create(ANA_LOGIN, ANA_PASSWORD);
                accounts.create(BIA_LOGIN, BIA_PASSWORD);
                accounts.create(SHARED_LOGIN, SHARED_PASSWORD, true, true);
            }
            // The store leaves its writes in the WAL; moved into the main
            // file, that file is all a copy needs.
            sqlite::Database(part / "accounts.db").exec("PRAGMA wal_checkpoint(TRUNCATE)");
            fs::rename(part / "accounts.db", store);
            fs::remove_all(part);
        }
        ::close(lock);
        return store;
    }();
    return made;
}

}  // namespace

void ServerFixture::SetUp() {
    _dir = make_temp_folder("warvel-party");
    const auto& pki = TestPki::shared();
    wvl::platform::set_env("WVL_TLS_CA", pki.ca);
    wvl::platform::set_env("WVL_TLS_CERT", pki.server_ip.cert);
    wvl::platform::set_env("WVL_TLS_KEY", pki.server_ip.key);
    std::filesystem::copy_file(accounts_template(), _dir / "accounts.db");
    _store = std::make_shared<accounts::AccountStore>(_dir / "accounts.db");
    // Short times keep the tests quick; the product's are the defaults.
    _options.party.timeout_ms = 1000;
    _options.party.lag_change_spacing_ms = 300;
    _options.heartbeats_per_second = 40;  // the quick clients beat 20 times a second
    _options.rosters_per_second = 40;     // and ask for the roster 10 times a second
    _options.tick = std::chrono::milliseconds(50);
    _options.access_check = std::chrono::milliseconds(300);
    _options.port = 0;
    // Connections spread over several network threads, as on a real host;
    // the thread checker's run asks for more (WVL_TEST_SERVER_THREADS).
    const char* threads = std::getenv("WVL_TEST_SERVER_THREADS");
    _options.threads = threads ? std::max(1, std::atoi(threads)) : 2;
}

void ServerFixture::TearDown() {
    // The server goes first, since its database lies in the folder removed next and the variables
    // are shared by the whole process.
    stop_server();
    std::error_code ignored;
    std::filesystem::remove_all(_dir, ignored);
    wvl::platform::unset_env("WVL_TLS_CERT");
    wvl::platform::unset_env("WVL_TLS_KEY");
    wvl::platform::unset_env("WVL_TLS_CA");
}

// Call stop_server() before starting again: assigning to a std::thread that is still joinable ends
// the program. Log lines from an earlier start are kept.
void ServerFixture::start_server() {
    // Created before the server, which receives a reference to it.
    _log = std::make_unique<ServerLog>([this](std::string_view line) {
        std::lock_guard lock(_log_mutex);
        _log_lines.emplace_back(line);
    });
    const bool legacy = _options.mode == "legacy";
    auto make = [&] {
        return std::make_unique<PartyServer>(_options, server_tls(_options.mode), legacy ? nullptr : _store, *_log);
    };
    _server = make();
    // A fixed port may still be held by the previous test's server or by a
    // party double of another test program: wait up to 30 s for it.
    for (int attempt = 0;; ++attempt) {
        try {
            _server->listen();
            break;
        } catch (const std::system_error&) {
            // With port 0 there is no holder to wait for, so the failure is passed on at once.
            // Otherwise each retry uses a newly made server.
            if (_options.port == 0 || attempt > 300) throw;
            _server = make();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    // Listening has already succeeded here, so the port is taken by the time start_server()
    // returns.
    _thread = std::thread([this] { _server->run(); });
}

void ServerFixture::stop_server() {
    if (!_server) return;
    _server->stop();
    // The thread uses _server until run() returns, so it is joined before the reset. It isn't
    // joinable when listen() failed for good and no thread was started.
    if (_thread.joinable()) _thread.join();
    _server.reset();
}

// Needs an existing server: not valid before start_server() or after stop_server().
int ServerFixture::port() const { return _server->port(); }

std::vector<std::string> ServerFixture::server_log() {
    std::lock_guard lock(_log_mutex);
    return _log_lines;
}

// Looks at every line kept so far, then again each 20 ms. The lines are searched before the clock
// is checked, so even a limit of zero gets one look.
bool ServerFixture::logged(const std::string& fragment, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& line : server_log())
            if (line.find(fragment) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool ServerFixture::holds_a_stored_token(const std::string& text) {
    auto safe = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    sqlite::Database db(_dir / "accounts.db");
    // Tries every starting point, so a token is found even when other URL-safe characters touch
    // it. A text of 50 characters has 8 windows, starting at 0 to 7; one shorter than 43 has none
    // and gives false.
    for (std::size_t start = 0; start + 43 <= text.size(); ++start) {
        bool run = true;
        for (std::size_t i = start; i < start + 43 && run; ++i) run = safe(text[i]);
        if (!run) continue;
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(text.data() + start), 43, digest);
        auto row = db.prepare("SELECT COUNT(*) FROM resume_tokens WHERE token_hash = ?");
        // Hashes the window and looks for the digest in hex, the form compared with token_hash.
        row.bind(1, to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
        if (row.step() && row.integer(0) > 0) return true;
    }
    return false;
}

}  // namespace wvl::test
