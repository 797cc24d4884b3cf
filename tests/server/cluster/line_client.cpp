/*
 * Runs a scripted game client with asio and OpenSSL on one background thread, while the test's
 * thread starts actions and waits for results. A connection's socket, write queue and flags are
 * worked on that background thread, so leaving and dropping are posted to it and waited for.
 * Received lines pass through record() into a list guarded by a mutex, and a condition variable
 * wakes the waits that search it. A connection must be opened before its answer can be asked for.
 * The list keeps growing across reconnects, which is why a line carries its connection's number.
 */
#include "tests/server/cluster/line_client.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>

#include <deque>
#include <future>
#include <random>

#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "tests/support/test_pki.h"

namespace wvl::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Called once per client, so its reconnects carry the same id.
std::string random_instance() {
    std::random_device random;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 32; ++i) out += hex[random() % 16];
    return out;
}

}  // namespace

// One connection: its stream, what waits to be written and whether it is over.
struct LineClient::Session {
    Session(asio::io_context& io, int number) : tls(asio::ssl::context::tls_client), number(number) {
        tls.load_verify_file(TestPki::shared().ca.string());
        tls.set_verify_mode(asio::ssl::verify_peer);
        stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, tls);
        SSL_set1_host(stream->native_handle(), "127.0.0.1");
    }
    asio::ssl::context tls;
    std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
    const int number;
    std::deque<std::string> queue;
    // True from just before a write_queue() is spawned until it finishes. Whoever queues a line
    // starts a writer only when this is false, so two never write to the stream at once. It needs
    // no lock, as only the client's thread uses it.
    bool writing = false;
    bool open = true;
    // `leave` is queued: nothing is written after it, and once it is out the
    // sending side is shut.
    std::function<void()> after_written;
    bool ready = false;
    // Set under the client's mutex because the test's thread reads it. `open` can turn false
    // earlier, on leave or drop, while the read loop is still finishing.
    bool ended = false;
    // The connection's first line has come; a `ready` after it no longer changes the token or the
    // party.
    bool answered = false;
    std::int64_t seq = 0;
};

LineClient::LineClient(std::string player_name, Account account)
    : _name(std::move(player_name)),
      _account(std::move(account)),
      _instance(random_instance()),
      _io(std::make_unique<asio::io_context>()),
      _work(std::make_unique<Work>(asio::make_work_guard(*_io))) {
    // Started in the body, not the initializer list, because the mutex and the received lines are
    // declared after the thread and must exist before it runs. The work guard keeps run() from
    // returning while nothing is connected.
    _thread = std::thread([this] { _io->run(); });
}

// Every task of a closed connection ends on its own (the heartbeats within
// one interval), so the loop runs out.
LineClient::~LineClient() {
    drop();
    // Must come before the join: with the guard still held, run() would not return.
    _work.reset();
    _thread.join();
}

namespace {

// Writes the session's queue in order, one line at a time.
asio::awaitable<void> write_queue(std::shared_ptr<LineClient::Session> session);

}  // namespace

// A failure to connect or shake hands is not reported here; it marks the session ended, so
// answer() returns null.
void LineClient::connect(int port, Connect how) {
    drop();
    std::shared_ptr<Session> session;
    Json auth;
    {
        // The token is written by record() on the client's thread, so it is read under the same
        // lock.
        std::lock_guard lock(_mutex);
        session = std::make_shared<Session>(*_io, ++_connections);
        _session = session;
        auth = Json{{"type", "auth"},
                    {"player_name", _name},
                    {"protocol_version", 2},
                    {"client_version", "6.5.1"},
                    {"client_instance_id", _instance},
                    {"party", how.party},
                    {"email", _account.login},
                    {"password", how.by_token ? std::string() : _account.password}};
        if (how.by_token) auth["resume_token"] = _token;
    }
    auto run = [this, session, port, how, auth]() -> asio::awaitable<void> {
        auto& socket = session->stream->next_layer();
        std::error_code error;
        socket.open(tcp::v4(), error);
        // Binding needs an open socket and must precede the connect; port 0 lets the system pick a
        // free local port.
        if (!error) socket.bind(tcp::endpoint(asio::ip::make_address(how.source), 0), error);
        if (!error)
            std::tie(error) = co_await socket.async_connect(
                tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), use_tuple);
        // Written to the TCP socket beneath the TLS stream, so these bytes travel in clear ahead
        // of the handshake.
        if (!error && !how.preface.empty())
            std::tie(error, std::ignore) = co_await asio::async_write(socket, asio::buffer(how.preface), use_tuple);
        if (!error)
            std::tie(error) = co_await session->stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
        // A drop() may have run during the awaits above, so `open` is checked even when no step
        // failed.
        if (error || !session->open) {
            ended(session);
            co_return;
        }
        session->queue.push_back(encode_message(auth));
        session->writing = true;
        asio::co_spawn(*_io, write_queue(session), [](std::exception_ptr) {});
        asio::streambuf buffer;
        for (;;) {
            auto [read_error, size] = co_await asio::async_read_until(*session->stream, buffer, '\n', use_tuple);
            if (read_error) break;
            // `size` counts the newline, and the buffer may already hold part of the next line:
            // with "ab\ncd", size is 3, the line is "ab" and "cd" stays for the next read.
            std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size - 1);
            buffer.consume(size);
            Json message;
            try {
                message = parse_line(line);
            } catch (const std::exception&) {
                message = Json{{"type", "unreadable"}, {"line", line}};
            }
            // Worked out before record(), which takes the message away. Only the first `ready`
            // starts the heartbeat task, so a connection has one at most.
            const bool first_ready = !session->ready && message.value("type", "") == "ready";
            record(session, std::move(message));
            if (first_ready) {
                session->ready = true;
                // Heartbeats five a second and rosters twice a second, as the real client.
                asio::co_spawn(
                    *_io,
                    [this, session]() -> asio::awaitable<void> {
                        asio::steady_timer timer(*_io);
                        for (int tick = 0; session->open; ++tick) {
                            Figures figures;
                            {
                                std::lock_guard lock(_mutex);
                                figures = _figures;
                                // A heartbeat built 1500 ms after the client was made carries a
                                // jitter of 1501.
                                if (_encode_time)
                                    figures.jitter_ms =
                                        1 + std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - _made)
                                                .count();
                            }
                            // Once `leave` is queued this stays set until it is written, so no
                            // heartbeat or roster request can follow it.
                            if (!session->after_written) {
                                session->queue.push_back(
                                    encode_message(Json{{"type", "heartbeat"},
                                                        {"seq", ++session->seq},
                                                        {"metrics", Json{{"rtt_ms", figures.rtt_ms},
                                                                         {"avg_rtt_ms", figures.avg_rtt_ms},
                                                                         {"jitter_ms", figures.jitter_ms},
                                                                         {"loss_pct", figures.loss_pct}}}}));
                                // Ticks 0, 3, 5, 8, 10 and so on: gaps of 600 and 400 ms by turns,
                                // which makes two requests a second at 200 ms a tick.
                                if (tick % 5 == 0 || tick % 5 == 3)
                                    session->queue.push_back(encode_message(Json{{"type", "roster_request"}}));
                                if (!session->writing) {
                                    session->writing = true;
                                    asio::co_spawn(*_io, write_queue(session), [](std::exception_ptr) {});
                                }
                            }
                            timer.expires_after(200ms);
                            co_await timer.async_wait(use_tuple);
                        }
                    },
                    [](std::exception_ptr) {});
            }
        }
        ended(session);
    };
    // The callable itself is handed to co_spawn, not the result of calling it, so asio keeps its
    // captures alive for as long as the coroutine runs.
    asio::post(*_io, [this, run] { asio::co_spawn(*_io, run, [](std::exception_ptr) {}); });
}

namespace {

asio::awaitable<void> write_queue(std::shared_ptr<LineClient::Session> session) {
    while (session->open && !session->queue.empty()) {
        // Moved out of the queue before the await: leave() may clear the queue meanwhile, and the
        // bytes must outlive the write.
        const std::string line = std::move(session->queue.front());
        session->queue.pop_front();
        auto [error, written] = co_await asio::async_write(*session->stream, asio::buffer(line), use_tuple);
        if (error) break;
    }
    session->writing = false;
    // Out, or never to be: whoever waits on `leave` is let go either way.
    if (session->after_written) std::exchange(session->after_written, nullptr)();
}

}  // namespace

void LineClient::record(const std::shared_ptr<Session>& session, Json message) {
    std::lock_guard lock(_mutex);
    // Only a `ready` that is the connection's first line counts. Without a string token in it, the
    // earlier token is kept.
    if (message.value("type", "") == "ready" && !session->answered) {
        if (message.contains("resume_token") && message["resume_token"].is_string())
            _token = message["resume_token"].get<std::string>();
        _party = message.value("party", Json());
    }
    session->answered = true;
    _lines.push_back(Received{std::move(message), Clock::now(), session->number});
    _changed.notify_all();
}

// Runs when the connection attempt fails or the read loop stops. Clearing `open` ends the
// heartbeat task at its next tick, and the notify wakes waits that would otherwise sit out their
// limit.
void LineClient::ended(const std::shared_ptr<Session>& session) {
    std::lock_guard lock(_mutex);
    session->ended = true;
    session->open = false;
    std::error_code ignored;
    session->stream->next_layer().close(ignored);
    _changed.notify_all();
}

// Needs an earlier connect(). Lines are searched before `ended` is looked at, so a refusal
// followed at once by a close is still returned.
Json LineClient::answer(std::chrono::milliseconds limit) {
    std::unique_lock lock(_mutex);
    const auto session = _session;
    Json first;
    _changed.wait_for(lock, limit, [&] {
        for (const auto& line : _lines)
            if (line.connection == session->number) {
                first = line.message;
                return true;
            }
        return session->ended;
    });
    return first;
}

// Takes effect from the next heartbeat built, at most about one tick later.
void LineClient::set_figures(Figures figures, bool encode_time) {
    std::lock_guard lock(_mutex);
    _figures = figures;
    _encode_time = encode_time;
}

std::shared_ptr<LineClient::Session> LineClient::current() {
    std::lock_guard lock(_mutex);
    return _session;
}

// Blocks until the line is written or can no longer be. Only the sending side is shut, so the read
// loop goes on until the server ends the stream; use wait_closed() to wait for that.
void LineClient::leave() {
    const std::shared_ptr<Session> session = current();
    if (!session) return;
    // Written, then closed on the client's thread once the line is out.
    std::promise<void> done;
    asio::post(*_io, [&, session] {
        if (!session->open) {
            done.set_value();
            return;
        }
        // Behind a line being written, never beside it: one writer per stream.
        session->queue.clear();
        session->queue.push_back(encode_message(Json{{"type", "leave"}}));
        // The callback holds the session that stores it; write_queue() empties the member before
        // calling it, which breaks that cycle and makes it run once.
        session->after_written = [&done, session] {
            session->open = false;
            std::error_code ignored;
            session->stream->next_layer().shutdown(tcp::socket::shutdown_send, ignored);
            done.set_value();
        };
        if (!session->writing) {
            session->writing = true;
            asio::co_spawn(*_io, write_queue(session), [](std::exception_ptr) {});
        }
    });
    done.get_future().wait();
}

// Returns once the socket is closed on the client's thread. The pending read then fails and leads
// to ended(), so closed() may turn true slightly later. A second call does no harm.
void LineClient::drop() {
    const std::shared_ptr<Session> session = current();
    if (!session) return;
    std::promise<void> done;
    asio::post(*_io, [&, session] {
        session->open = false;
        std::error_code ignored;
        session->stream->next_layer().close(ignored);
        done.set_value();
    });
    done.get_future().wait();
}

std::string LineClient::party_id() const {
    std::lock_guard lock(_mutex);
    return _party.is_object() ? _party.value("id", "") : "";
}

std::string LineClient::party_code() const {
    std::lock_guard lock(_mutex);
    return _party.is_object() ? _party.value("code", "") : "";
}

// Also true before the first connect().
bool LineClient::closed() const {
    std::lock_guard lock(_mutex);
    return !_session || _session->ended;
}

int LineClient::connections() const {
    std::lock_guard lock(_mutex);
    return _connections;
}

std::vector<Received> LineClient::lines() const {
    std::lock_guard lock(_mutex);
    return _lines;
}

// `done` runs with the mutex held, so it must not call this client's locking methods, such as
// lines() or last_roster(), or it would deadlock. On timeout the result is its final verdict.
bool LineClient::wait(const std::function<bool(const std::vector<Received>&)>& done,
                      std::chrono::milliseconds limit) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return done(_lines); });
}

Json LineClient::wait_type(const std::string& type, Clock::time_point since, std::chrono::milliseconds limit) const {
    Json found;
    wait(
        [&](const std::vector<Received>& lines) {
            for (const auto& line : lines)
                if (line.at >= since && line.message.value("type", "") == type) {
                    found = line.message;
                    return true;
                }
            return false;
        },
        limit);
    return found;
}

Json LineClient::last_roster() const {
    std::lock_guard lock(_mutex);
    for (auto it = _lines.rbegin(); it != _lines.rend(); ++it)
        if (it->message.value("type", "") == "roster") return it->message;
    return nullptr;
}

// Judges only the newest roster at each wake, so an older one that matched does not count once a
// newer one fails.
bool LineClient::wait_roster(const std::function<bool(const Json&)>& done, std::chrono::milliseconds limit) const {
    return wait(
        [&](const std::vector<Received>& lines) {
            for (auto it = lines.rbegin(); it != lines.rend(); ++it)
                if (it->message.value("type", "") == "roster") return done(it->message);
            return false;
        },
        limit);
}

bool LineClient::wait_closed(std::chrono::milliseconds limit) const {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, limit, [&] { return !_session || _session->ended; });
}

bool is_news(const Json& message) {
    static const char* const types[] = {"player_joined", "player_left",         "player_lagging",
                                        "player_stable", "player_disconnected", "player_reconnected"};
    const std::string type = message.value("type", "");
    for (const char* t : types)
        if (type == t) return true;
    return false;
}

// Entries look like "player_disconnected Duda". Lines from earlier connections are included when
// they came at or after `since`.
std::vector<std::string> news_of(const std::vector<Received>& lines, const std::string& self, Clock::time_point since) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.at < since || !is_news(line.message)) continue;
        const std::string who = line.message.value("player_name", "");
        if (who != self) out.push_back(line.message.value("type", "") + " " + who);
    }
    return out;
}

}  // namespace wvl::test
