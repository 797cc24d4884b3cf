/*
 * Runs a small asio server on a thread of its own and records what clients send. accept_loop hands
 * each socket to a serve coroutine, which does the TLS handshake if asked, splits the input into
 * lines and passes them to react; replies leave through Peer's outbox. Peers belong to the io
 * thread, so send_raw and close_current post their work there. The log, counters, script and
 * answer switches sit behind Impl::mutex, because test threads read or set them. The constructor
 * binds before it starts the thread, and the destructor stops and joins it.
 */
#include "tests/support/party_server_double.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "tests/support/small_segments.h"
#include "tests/support/test_pki.h"

namespace wvl::test {

using asio::ip::tcp;

// Gives an empty string when the line is no JSON object or its type is missing or not a string, so
// react can compare it without a throw.
std::string Received::type() const {
    if (!message.is_object()) return {};
    auto it = message.find("type");
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::size_t count_type(const std::vector<Received>& lines, const std::string& type) {
    std::size_t count = 0;
    for (const auto& line : lines) count += line.type() == type;
    return count;
}

namespace {

// One accepted connection, touched only on the double's own thread.
struct Peer : std::enable_shared_from_this<Peer> {
    tcp::socket socket;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> tls;  // owns the socket once TLS starts
    int id = 0;
    std::deque<std::string> outbox;
    bool writing = false;
    bool close_after_writes = false;
    bool closed = false;  // closed by the server: later lines are ignored
    bool stop_reading = false;
    // Set by remember_party; until then roster requests get no answer.
    std::optional<std::string> party_id;

    explicit Peer(tcp::socket s) : socket(std::move(s)) {}

    // Queues the bytes and starts write_all if none is running, as asio allows one async_write at
    // a time on a stream. With `writing` set first, the next send just queues. The shared pointer
    // keeps the peer alive until the writer ends.
    void send(std::string bytes) {
        if (closed) return;
        outbox.push_back(std::move(bytes));
        if (!writing) {
            writing = true;
            asio::co_spawn(lowest().get_executor(), write_all(shared_from_this()), asio::detached);
        }
    }

    // With a write under way, write_all does the shutdown once it is done, so lines sent before
    // the close still go out.
    void close() {
        close_after_writes = true;
        if (!writing) shut();
    }

    tcp::socket& lowest() { return tls ? tls->next_layer() : socket; }

    void shut() {
        closed = true;
        std::error_code ignored;
        // Only the sending half: the client then reads a clean end of stream.
        lowest().shutdown(tcp::socket::shutdown_send, ignored);
    }

    static asio::awaitable<void> write_all(std::shared_ptr<Peer> self) {
        while (!self->outbox.empty()) {
            std::string bytes = std::move(self->outbox.front());
            self->outbox.pop_front();
            std::error_code error;
            if (self->tls)
                std::tie(error, std::ignore) = co_await asio::async_write(*self->tls, asio::buffer(bytes), use_tuple);
            else
                std::tie(error, std::ignore) = co_await asio::async_write(self->socket, asio::buffer(bytes), use_tuple);
            if (error) break;
        }
        self->writing = false;
        if (self->close_after_writes) self->shut();
    }
};

}  // namespace

// The io thread and test threads share the fields after `mutex`; hold it for each access to them.
// io is declared before the acceptor and the peer, so it is built before them and destroyed after
// them.
struct PartyServerDouble::Impl {
    Options options;
    asio::io_context io;
    std::unique_ptr<asio::ssl::context> ssl;
    tcp::acceptor acceptor{io};
    std::shared_ptr<Peer> current;
    std::thread thread;

    mutable std::mutex mutex;
    std::vector<Received> lines;
    int connection_count = 0;
    int accepted_count = 0;
    std::vector<std::string> failures;
    AuthScript script = PartyServerDouble::accept;
    bool pongs = true;
    bool rosters = true;

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error) co_return;
            {
                std::lock_guard lock(mutex);
                ++accepted_count;
            }
            auto peer = std::make_shared<Peer>(std::move(socket));
            asio::co_spawn(io, serve(peer), asio::detached);
        }
    }

    asio::awaitable<std::size_t> read_some(Peer& peer, std::array<char, 16384>& buffer, std::error_code& error) {
        std::size_t count = 0;
        if (peer.tls) std::tie(error, count) = co_await peer.tls->async_read_some(asio::buffer(buffer), use_tuple);
        else std::tie(error, count) = co_await peer.socket.async_read_some(asio::buffer(buffer), use_tuple);
        co_return count;
    }

    asio::awaitable<void> serve(std::shared_ptr<Peer> peer) {
        std::array<char, 16384> buffer{};
        std::error_code error;
        if (options.tls) {
            if (options.stall_handshake) {
                // Swallow the client's hello and never answer it.
                while (!error)
                    std::tie(error, std::ignore) =
                        co_await peer->socket.async_read_some(asio::buffer(buffer), use_tuple);
                co_return;
            }
            peer->tls = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(peer->socket), *ssl);
            auto [handshake_error] = co_await peer->tls->async_handshake(asio::ssl::stream_base::server, use_tuple);
            if (handshake_error) {
                // A failed handshake leaves connection_count and current alone: after one failed
                // client and one good one, accepted() is 2, connections() is 1 and the good peer
                // has id 1.
                std::lock_guard lock(mutex);
                failures.push_back(handshake_error.message());
                co_return;
            }
        }
        {
            std::lock_guard lock(mutex);
            peer->id = ++connection_count;
        }
        current = peer;
        LineReader reader;
        for (;;) {
            std::size_t count = co_await read_some(*peer, buffer, error);
            if (error) break;
            try {
                // A read can end in mid-line or hold several lines, so feed it, then take whole
                // lines until none is left or react sets stop_reading.
                reader.feed(std::string_view(buffer.data(), count));
                while (!peer->stop_reading)
                    if (auto line = reader.next_line()) react(*peer, *line);
                    else break;
            } catch (const std::exception&) {
                break;
            }
            if (peer->stop_reading) {
                // Like a server that hangs: the connection stays open, unread,
                // until the double ends.
                asio::steady_timer never(io, asio::steady_timer::time_point::max());
                co_await never.async_wait(use_tuple);
                co_return;
            }
        }
        // eof over TLS means the client sent its close notice; answer with ours before closing the
        // socket.
        if (peer->tls && error == asio::error::eof) co_await peer->tls->async_shutdown(use_tuple);
        std::error_code ignored;
        peer->lowest().close(ignored);
    }

    void react(Peer& peer, const std::string& text) {
        // Text that does not parse leaves this null: the line is still recorded, but gets no
        // answer.
        Json message;
        try {
            message = Json::parse(text);
        } catch (const std::exception&) {
        }
        Received received{peer.id, text, message};
        std::string type = received.type();
        AuthScript auth_script;
        bool answer_pong, answer_roster;
        {
            // Copy the script and switches under the lock and use them after its release, so a
            // script that calls on_auth or received does not deadlock on the non-recursive mutex.
            std::lock_guard lock(mutex);
            lines.push_back(received);
            auth_script = script;
            answer_pong = pongs;
            answer_roster = rosters;
        }
        if (peer.closed) return;
        if (type == "auth") {
            AuthReply reply = auth_script(message);
            for (auto& bytes : reply.lines) {
                // Noted before sending, so a roster request that follows this reply finds the
                // party id.
                remember_party(peer, bytes);
                peer.send(bytes);
            }
            if (reply.close) peer.close();
            peer.stop_reading = reply.stop_reading;
        } else if (type == "heartbeat" && answer_pong) {
            // The seq is echoed: a heartbeat with seq 7 gets a pong with seq 7, one without gets
            // 0.
            peer.send(PartyServerDouble::line(Json{{"type", "pong"}, {"seq", message.value("seq", Json(0))}}));
        } else if (type == "roster_request" && answer_roster && peer.party_id) {
            Json players =
                Json::array({Json{{"name", "Ana"}, {"online", true}, {"rtt_ms", 40}, {"uptime_seconds", 12}}});
            peer.send(PartyServerDouble::line(
                Json{{"type", "roster"}, {"party_id", *peer.party_id}, {"players", players}, {"room_count", 1}}));
        }
    }

    // Picks the party id out of a scripted reply. An entry that does not parse as one JSON value,
    // or is no `ready` with a party object, leaves the earlier id in place.
    static void remember_party(Peer& peer, const std::string& bytes) {
        try {
            Json message = Json::parse(bytes);
            if (message.value("type", "") == "ready" && message.contains("party") && message["party"].is_object())
                peer.party_id = message["party"].value("id", "");
        } catch (const std::exception&) {
        }
    }
};

PartyServerDouble::PartyServerDouble(Options options) : _impl(std::make_unique<Impl>()) {
    _impl->options = options;
    if (options.tls) {
        const test::TestPki& pki = test::TestPki::shared();
        // cert and key fall back separately, so a test that brings its own must set both for them
        // to match.
        auto cert = options.cert.empty() ? pki.server_ip.cert : options.cert;
        auto key = options.key.empty() ? pki.server_ip.key : options.key;
        _impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
        _impl->ssl->use_certificate_chain_file(cert.string());
        _impl->ssl->use_private_key_file(key.string(), asio::ssl::context::pem);
        if (options.tls12_only) SSL_CTX_set_max_proto_version(_impl->ssl->native_handle(), TLS1_2_VERSION);
    }
    // Other test processes may still hold a fixed port for a moment.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(options.port));
    for (;;) {
        // bind and listen report through `error` so that the loop can retry; the acceptor is
        // closed after a failure because the next round opens it again.
        std::error_code error;
        _impl->acceptor.open(endpoint.protocol());
        _impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Set before listening so that accepted sockets start with it.
        if (options.small_buffers) {
            _impl->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
            limit_segment_size(_impl->acceptor);
        }
        _impl->acceptor.bind(endpoint, error);
        if (!error) _impl->acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) break;
        _impl->acceptor.close();
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("party server double: port " + std::to_string(options.port) +
                                     " busy: " + error.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Spawned before run(), which would return at once with no work; the pending accept then keeps
    // it going.
    asio::co_spawn(_impl->io, _impl->accept_loop(), asio::detached);
    _impl->thread = std::thread([this] { _impl->io.run(); });
}

PartyServerDouble::~PartyServerDouble() {
    // stop() makes run() return without waiting for open connections. After the join this thread
    // alone touches current.
    _impl->io.stop();
    _impl->thread.join();
    _impl->current.reset();
}

// Asked of the acceptor, since with options.port 0 the system picks the number at bind.
int PartyServerDouble::port() const { return _impl->acceptor.local_endpoint().port(); }

// A join echoes the code asked for and gets a fixed world and hunt; a create echoes world and hunt
// and gets a fixed code. Other actions, lobby included, get no party, so this reply gives roster
// requests no id to answer with.
AuthReply PartyServerDouble::accept(const Json& auth) {
    Json ready = Json::object();
    ready["type"] = "ready";
    ready["protocol_version"] = 2;
    ready["account"] = Json{{"login", "ana@example.com"}, {"display_name", "Ana"}};
    ready["timeout_seconds"] = 8;
    const Json party = auth.value("party", Json::object());
    const std::string action = party.value("action", "lobby");
    if (action == "join")
        ready["party"] = Json{{"id", DOUBLE_PARTY_ID},
                              {"code", party.value("code", "")},
                              {"world", "Aurera"},
                              {"hunt", "TOTEM"},
                              {"capacity", 5}};
    else if (action == "create")
        ready["party"] = Json{{"id", DOUBLE_PARTY_ID},
                              {"code", DOUBLE_CREATED_CODE},
                              {"world", party.value("world", "")},
                              {"hunt", party.value("hunt", "")},
                              {"capacity", 5}};
    return {{line(ready)}, false};
}

std::string PartyServerDouble::line(const Json& message) { return encode_message(message); }

void PartyServerDouble::on_auth(AuthScript script) {
    std::lock_guard lock(_impl->mutex);
    _impl->script = std::move(script);
}

void PartyServerDouble::answer_pongs(bool on) {
    std::lock_guard lock(_impl->mutex);
    _impl->pongs = on;
}

void PartyServerDouble::answer_rosters(bool on) {
    std::lock_guard lock(_impl->mutex);
    _impl->rosters = on;
}

// Posted to the io thread, where peers live. Posts run in order there, so send_raw followed by
// close_current from one thread queues the bytes first. Before a connection is past its handshake,
// the bytes are dropped.
void PartyServerDouble::send_raw(std::string bytes) {
    asio::post(_impl->io, [impl = _impl.get(), bytes = std::move(bytes)]() mutable {
        if (impl->current) impl->current->send(std::move(bytes));
    });
}

void PartyServerDouble::close_current() {
    asio::post(_impl->io, [impl = _impl.get()] {
        if (impl->current) impl->current->close();
    });
}

std::vector<Received> PartyServerDouble::received() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->lines;
}

int PartyServerDouble::connections() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->connection_count;
}

int PartyServerDouble::accepted() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->accepted_count;
}

std::vector<std::string> PartyServerDouble::tls_failures() const {
    std::lock_guard lock(_impl->mutex);
    return _impl->failures;
}

// Each round hands the predicate a fresh copy with the lock released, so it may call other methods
// of the double. It is checked before the deadline, so at least once.
bool PartyServerDouble::wait_until(const std::function<bool(const std::vector<Received>&)>& done,
                                   std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done(received())) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace wvl::test
