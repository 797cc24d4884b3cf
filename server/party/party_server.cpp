#include "server/party/party_server.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <deque>
#include <map>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "core/validation_error.h"
#include "link/async_helpers.h"
#include "link/link_error.h"
#include "link/wire.h"
#include "server/account_store.h"
#include "server/party/demo_crew.h"
#include "server/party/host.h"
#include "server/party/pacing.h"
#include "server/party/party_database.h"
#include "server/party/sign_in.h"
#include "server/resume_tokens.h"

namespace wvl::party {

using asio::ip::tcp;
using accounts::AccountRecord;

namespace {

// Runs `work` on the pool and resumes the awaiting coroutine on `home` with
// the result or the exception. Not a coroutine itself: the work travels in
// the initiation, never through a coroutine frame's parameters.
template <class Work>
auto on_pool(asio::thread_pool& pool, asio::any_io_executor home, Work work) {
    using Result = std::invoke_result_t<Work>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        [&pool, home](auto handler, Work job) {
            asio::post(pool, [home, job = std::move(job), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                Result result{};
                try {
                    result = job();
                } catch (...) {
                    error = std::current_exception();
                }
                // Both move on: only the home thread holds the exception from here.
                asio::post(home, [handler = std::move(handler), error = std::move(error),
                                  result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

Millis steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How a member's news reads in the log.
std::string news_text(const Json& message) {
    std::string type = text_member(message, "type");
    if (type.starts_with("player_")) type.erase(0, 7);
    for (const char* figure : {"rtt_ms", "elapsed_ms"}) {
        auto it = message.find(figure);
        if (it != message.end() && it->is_number_integer())
            type += std::string(" (") + figure + " " + std::to_string(it->get<std::int64_t>()) + ")";
    }
    return type;
}

// The JSON parser's complaint quotes the client's bytes after its first
// apostrophe: only that part is the client's, quoted and cut as such.
std::string parse_complaint(std::string_view what) {
    const auto open = what.find('\'');
    if (open == std::string_view::npos) return quoted_text(what);
    std::string_view theirs = what.substr(open + 1);
    if (theirs.ends_with('\'')) theirs.remove_suffix(1);
    return std::string(what.substr(0, open)) + quoted_text(theirs);
}

void secure_random(unsigned char* bytes, std::size_t size) {
    if (RAND_bytes(bytes, static_cast<int>(size)) != 1) throw std::runtime_error("RAND_bytes failed");
}

bool same_secret(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

Json account_json(const AccountRecord& a) {
    Json out = Json::object();
    out["id"] = a.id;
    out["email"] = a.email;
    out["enabled"] = a.enabled;
    out["auth_version"] = a.auth_version;
    out["max_sessions"] = a.max_sessions;
    return out;
}

Json error_message(const std::string& code, const std::string& message) {
    Json out = Json::object();
    out["type"] = "error";
    out["code"] = code;
    out["message"] = message;
    return out;
}

struct ReportFailure {
    ServerLog* log;
    std::uint64_t connection;
    void operator()(std::exception_ptr error) const noexcept {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            log->line(connection, std::string("task failed: ") + e.what());
        } catch (...) {
            log->line(connection, "task failed");
        }
    }
};

// What the preparation worker makes of a first line.
struct PreparedSignIn {
    SignInRequest request;
    std::string refusal_code;  // set when the line is refused
    std::string refusal_message;
    bool known = false;  // the login has signed in from this address before
    std::optional<accounts::AccountRecord> resumed;  // signed in by a valid resume token
};

// Connections closed at once since the last report.
struct OverCap {
    std::uint64_t per_address = 0;
    std::uint64_t total = 0;
    std::uint64_t busy = 0;
};

// A sign-in waiting for a key-derivation worker.
struct Waiter {
    asio::steady_timer timer;
    std::shared_ptr<const std::atomic<bool>> gone;
    bool granted = false;
};

// The most socket records made ahead at start (about 200 bytes each).
constexpr std::size_t MAX_RESERVED_SOCKET_RECORDS = 20000;

// Connections closed before the heap's free memory is given back.
constexpr std::uint64_t TRIM_AFTER_CLOSES = 128;

}  // namespace

std::size_t connection_cap(std::size_t file_limit) {
    if (file_limit == 0) return 0;
    const std::size_t reserve = std::max<std::size_t>(64, file_limit / 10);
    return file_limit > 2 * reserve ? file_limit - reserve : file_limit / 2;
}

struct PartyServer::Impl {
    asio::io_context io{1};
    ServerOptions options;
    std::optional<asio::ssl::context> tls;
    std::shared_ptr<accounts::AccountStore> store;
    ServerLog& log;
    asio::thread_pool pool;
    // Reads and normalises first lines and looks up known addresses, so the
    // network thread spends no time in proportion to what a client sent.
    asio::thread_pool prep{1};
    tcp::acceptor acceptor{io};
    ServerStats stats;
    std::uint64_t next_id = 0;
    PartyRules rules;
    std::unique_ptr<PartyDatabase> saved_parties;
    std::unique_ptr<accounts::ResumeTokens> tokens;
    std::unique_ptr<DemoCrew> crew;
    // Every open connection, signed in or not, for a clean shutdown.
    std::unordered_map<SessionId, std::shared_ptr<PeerConnection>> live;
    bool stopping = false;
    // Signed-in connections and, in accounts mode, whose they are.
    std::unordered_map<SessionId, std::shared_ptr<PeerConnection>> sessions;
    std::unordered_map<SessionId, AccountRecord> account_of;
    std::unordered_map<std::string, std::vector<SessionId>> by_account;
    // Each signed-in connection's heartbeat pace and what it lost to it.
    struct HeartbeatPace {
        RateGate gate;
        std::uint64_t dropped = 0;
        Millis logged_at = 0;
    };
    std::unordered_map<SessionId, HeartbeatPace> heartbeat_paces;
    LinePace news_pace;
    // Connections not yet signed in, by client address.
    std::unordered_map<std::string, std::size_t> waiting_by_peer;
    OverCap over_cap;
    std::uint64_t closed_since_trim = 0;
    // The sign-in queue: derivations running, and those waiting, known
    // logins of their address first.
    int derivations_running = 0;
    double derivation_seconds = 0.5;  // running average, for the expected wait
    std::deque<std::shared_ptr<Waiter>> known_waiting;
    std::deque<std::shared_ptr<Waiter>> strangers_waiting;

    Impl(ServerOptions o, std::optional<asio::ssl::context> t, std::shared_ptr<accounts::AccountStore> s, ServerLog& l)
        : options(std::move(o)),
          tls(std::move(t)),
          store(std::move(s)),
          log(l),
          pool(static_cast<std::size_t>(std::max(1, options.auth_workers))),
          rules(
              options.party, [start = std::chrono::steady_clock::now()] {
                  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                      .count();
              },
              [this](SessionId session, const Json& message) { deliver(session, message); }, secure_random),
          news_pace(options.member_news_log.count()) {
        rules.watch_news([this](const PartyDetails& party, const Json& message) { log_news(party, message); });
        if (!options.party_db.empty()) restore_parties();
        if (store) tokens = std::make_unique<accounts::ResumeTokens>(store->path());
        if (options.demo_crew) {
            auto clock = [start = std::chrono::steady_clock::now()] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count();
            };
            crew = std::make_unique<DemoCrew>(rules, clock, DemoCrewSettings{},
                                              [this](const std::string& what) { log.line(0, what); });
        }
    }

    void restore_parties() {
        saved_parties = std::make_unique<PartyDatabase>(options.party_db, [this](const std::string& what) { log.line(0, what); });
        rules.keep_in(*saved_parties, [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        });
        auto saved = saved_parties->load();
        rules.restore(saved);
        log.line(0, "parties restored: " + std::to_string(rules.party_count()) + " of " + std::to_string(saved.size()) +
                        " saved (the rest had expired)");
    }

    void deliver(SessionId session, const Json& message) {
        auto it = sessions.find(session);
        if (it == sessions.end()) return;
        const std::string type = text_member(message, "type");
        if (type == "replaced") {
            log.line(session, "replaced by a newer connection of the same player");
            it->second->send_and_close(message);
            return;
        }
        send(*it->second, message);
    }

    // One line per change of a member, not per mate told; a member whose
    // state swings faster gets one line a second with the count of the rest.
    void log_news(const PartyDetails& party, const Json& message) {
        const std::string subject = "party " + party.code + ": " + quoted_text(text_member(message, "player_name"));
        auto held = news_pace.admit(subject, steady_ms());
        if (!held) return;
        std::string line = subject + " " + news_text(message);
        if (*held) line += " (" + std::to_string(*held) + " earlier changes not logged)";
        log.line(0, line);
    }

    void log_held_news() {
        for (const auto& [subject, held] : news_pace.overdue(steady_ms()))
            log.line(0, subject + ": " + std::to_string(held) + " more changes not logged");
    }

    // Heartbeats past the pace get no pong and change nothing.
    bool heartbeat_in_pace(SessionId id) {
        HeartbeatPace& pace =
            heartbeat_paces.try_emplace(id, HeartbeatPace{RateGate(options.heartbeats_per_second, options.heartbeat_burst)})
                .first->second;
        const Millis now = steady_ms();
        if (pace.gate.admit(now)) return true;
        ++stats.dropped_heartbeats;
        if (pace.dropped++ == 0 || now - pace.logged_at >= options.dropped_heartbeats_log.count()) {
            pace.logged_at = now;
            log.line(id, "heartbeats faster than the pace: " + std::to_string(pace.dropped) + " dropped");
        }
        return false;
    }

    void send(PeerConnection& connection, const Json& message) {
        bool was_open = !connection.closing();
        if (!connection.send(message) && was_open && connection.closed()) {
            ++stats.dropped_not_reading;
            log.line(connection.id(), "dropped: " + connection.close_reason());
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [error, socket] = co_await acceptor.async_accept(use_tuple);
            if (error == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (error) {
                // Out of descriptors or similar: breathe instead of spinning.
                log.line(0, "accept failed: " + error.message());
                co_await asio::steady_timer(io, std::chrono::milliseconds(100)).async_wait(use_tuple);
                continue;
            }
            std::error_code ignored;
            const auto remote = socket.remote_endpoint(ignored);
            const std::string peer = ignored ? std::string("?") : remote.address().to_string();
            // Over a cap the connection costs nothing more: closed before any
            // TLS state or log line, and counted for the next report.
            if (options.max_connections && stats.open_connections >= options.max_connections) {
                ++over_cap.total;
                ++stats.over_cap;
                socket.close(ignored);
                continue;
            }
            auto waiting = waiting_by_peer.find(peer);
            if (waiting != waiting_by_peer.end() && waiting->second >= options.waiting_per_address) {
                ++over_cap.per_address;
                ++stats.over_cap;
                socket.close(ignored);
                continue;
            }
            ++waiting_by_peer[peer];
            ++stats.accepted;
            ++stats.open_connections;
            socket.set_option(tcp::no_delay(true), ignored);
            auto connection = std::make_shared<PeerConnection>(std::move(socket), tls ? &*tls : nullptr, ++next_id,
                                                               options.limits);
            asio::co_spawn(io, serve(connection), ReportFailure{&log, connection->id()});
        }
    }

    asio::awaitable<std::optional<std::string>> read_line(PeerConnection& connection) {
        try {
            co_return co_await connection.read_line();
        } catch (const LinkError&) {
            log.line(connection.id(), "line over " + std::to_string(connection.line_cap()) + " bytes: closed");
            connection.close();
            co_return std::nullopt;
        }
    }

    void stop_waiting(const std::string& peer) {
        auto it = waiting_by_peer.find(peer);
        if (it == waiting_by_peer.end()) return;
        if (--it->second == 0) waiting_by_peer.erase(it);
    }

    asio::awaitable<void> serve(std::shared_ptr<PeerConnection> connection) {
        const SessionId id = connection->id();
        live[id] = connection;
        log.line(id, "accepted from " + connection->peer());
        std::string failure = co_await connection->open();
        bool signed_in = false;
        bool waiting = true;
        try {
            connection->set_line_cap(MAX_AUTH_LINE_BYTES);
            if (!failure.empty()) {
                log.line(id, "TLS handshake failed: " + failure);
            } else if (auto first = co_await read_line(*connection)) {
                signed_in = co_await sign_in(connection, *first);
                if (signed_in) {
                    waiting = false;
                    stop_waiting(connection->peer());
                    connection->set_line_cap(MAX_LINE_BYTES);
                }
                while (auto line = co_await read_line(*connection)) {
                    // A closing connection's lines are read only to let its last
                    // message reach the client; they change nothing.
                    if (signed_in && !connection->closing()) handle(*connection, *line);
                }
            }
        } catch (const std::exception& e) {
            // Whatever went wrong stays with this connection.
            log.line(id, std::string("failed: ") + e.what());
            signed_in = signed_in || sessions.count(id) > 0;
        }
        if (signed_in) forget(id);
        live.erase(id);
        if (waiting) stop_waiting(connection->peer());
        std::string reason = connection->close_reason();
        connection->close();
        --stats.open_connections;
        ++closed_since_trim;
        log.line(id, reason.empty() ? "closed" : "closed: " + reason);
    }

    void refuse(PeerConnection& connection, const std::string& code, const std::string& message) {
        ++stats.refused;
        log.line(connection.id(), "refused: " + code);
        connection.send_and_close(error_message(code, message));
    }

    // Waits for a key-derivation worker. False when the sign-in cannot start
    // within the queue's bound: at once when the expected wait is longer,
    // else when the bound passes in the queue. Known logins go first.
    asio::awaitable<bool> derivation_slot(PeerConnection& connection, bool known) {
        const int workers = std::max(1, options.auth_workers);
        if (derivations_running < workers && known_waiting.empty() && strangers_waiting.empty()) {
            ++derivations_running;
            co_return true;
        }
        const std::size_t ahead = known_waiting.size() + (known ? 0 : strangers_waiting.size());
        const double expected = static_cast<double>(ahead + 1) * derivation_seconds / workers;
        if (expected > std::chrono::duration<double>(options.sign_in_wait).count()) co_return false;
        auto waiter = std::make_shared<Waiter>(Waiter{asio::steady_timer(io), connection.gone_flag()});
        auto& queue = known ? known_waiting : strangers_waiting;
        queue.push_back(waiter);
        waiter->timer.expires_after(options.sign_in_wait);
        co_await waiter->timer.async_wait(use_tuple);
        if (!waiter->granted) std::erase(queue, waiter);
        co_return waiter->granted;
    }

    void derivation_done(std::chrono::steady_clock::time_point started) {
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        derivation_seconds = 0.8 * derivation_seconds + 0.2 * took;
        --derivations_running;
        while (derivations_running < std::max(1, options.auth_workers)) {
            auto& queue = known_waiting.empty() ? strangers_waiting : known_waiting;
            if (queue.empty()) return;
            auto next = queue.front();
            queue.pop_front();
            next->timer.cancel();
            if (next->gone->load()) continue;
            next->granted = true;
            ++derivations_running;
        }
    }

    // A sign-in the queue cannot take. Today's clients read a close before
    // any answer as a link error and try again by themselves after a short
    // pause, while any `error` answer is shown as a refusal and waits for
    // the user: so the connection is closed without an answer, no sooner
    // than busy_spacing after it was accepted, which keeps a client's
    // retries to about one a second.
    asio::awaitable<void> sign_in_busy(PeerConnection& connection) {
        ++stats.sign_ins_busy;
        ++over_cap.busy;
        asio::steady_timer pause(io);
        pause.expires_at(connection.accepted() + options.busy_spacing);
        co_await pause.async_wait(use_tuple);
        connection.close("sign-in queue full: closed for a retry");
    }

    asio::awaitable<bool> sign_in(std::shared_ptr<PeerConnection> connection, const std::string& line) {
        const SessionId id = connection->id();
        // Reading the line, the store's look-up and the key derivation are
        // bounded by their own limits and by the queue, not by the deadline.
        connection->hold_deadline(true);
        auto prepare = [this, line, store = store, peer = connection->peer()] {
            PreparedSignIn out;
            try {
                out.request = read_sign_in(line);
            } catch (const PartyError& e) {
                out.refusal_code = e.code;
                out.refusal_message = e.what();
                return out;
            }
            // The one worker of this pool is the token reader's only thread.
            if (store) out.resumed = resume(out.request);
            if (out.resumed) return out;
            try {
                if (store && !out.request.email.empty()) out.known = store->signed_in_from(out.request.email, peer);
            } catch (const std::exception&) {
                // Without the look-up the sign-in is served as a stranger's.
            }
            return out;
        };
        PreparedSignIn prepared = co_await on_pool(prep, io.get_executor(), std::move(prepare));
        if (connection->closed()) co_return false;
        if (!prepared.refusal_code.empty()) {
            refuse(*connection, prepared.refusal_code, prepared.refusal_message);
            co_return false;
        }
        const SignInRequest& request = prepared.request;

        std::optional<AccountRecord> account;
        std::string key;
        std::string token;  // issued after a password sign-in
        const std::string& login = request.email;
        const bool resumed = prepared.resumed.has_value();
        if (resumed) {
            account = prepared.resumed;
            key = "account:" + account->id;
        } else if (store) {
            // Only the password's key derivation waits in the queue; a resume
            // token needs none and was checked with the line.
            if (!co_await derivation_slot(*connection, prepared.known)) {
                if (!connection->closed()) co_await sign_in_busy(*connection);
                co_return false;
            }
            const auto started = std::chrono::steady_clock::now();
            std::exception_ptr failure;
            try {
                auto check = [store = store, login, password = request.password, peer = connection->peer(),
                              gone = connection->gone_flag()] {
                    // After a mass reconnect the queue can outlast a client's
                    // patience: skip the derivation for one that has left.
                    if (gone->load()) return AccountRecord{};
                    static thread_local const bool lowered = (lower_thread_priority(), true);
                    (void)lowered;
                    return store->authenticate(login, password, peer);
                };
                account = co_await on_pool(pool, io.get_executor(), std::move(check));
            } catch (...) {
                failure = std::current_exception();
            }
            derivation_done(started);
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const accounts::AccountError& e) {
                    if (!connection->closed()) refuse(*connection, e.code, e.what());
                } catch (const std::exception& e) {
                    log.line(id, std::string("account store failed: ") + e.what());
                    if (!connection->closed())
                        refuse(*connection, "server_error", "O servidor não conseguiu verificar a conta. Tente de novo.");
                }
                co_return false;
            }
            // The client may have gone while the password was checked.
            if (connection->closed()) co_return false;
            token = co_await issue_token(*account, request.client_instance_id, id);
            if (connection->closed()) co_return false;
            key = "account:" + account->id;
        } else {
            if (!same_secret(request.secret, options.room_secret)) {
                refuse(*connection, "invalid_credentials", "Senha da sala incorreta.");
                co_return false;
            }
            const std::string& instance = request.client_instance_id;
            key = is_hex32(instance) ? "instance:" + instance : "connection:" + std::to_string(id);
        }
        connection->hold_deadline(false);

        sessions[id] = connection;
        std::optional<PartyDetails> party;
        try {
            party = rules.enter(id, Identity{key, request.player_name}, request.party);
        } catch (const PartyError& e) {
            sessions.erase(id);
            refuse(*connection, e.code, e.what());
            co_return false;
        }
        connection->signed_in();
        if (account) {
            account_of[id] = *account;
            auto& mine = by_account[account->id];
            if (account->max_sessions == 1) {
                for (SessionId older : mine) {
                    auto it = sessions.find(older);
                    if (it == sessions.end()) continue;
                    log.line(older, "replaced by #" + std::to_string(id));
                    it->second->send_and_close(Json{{"type", "replaced"},
                                                    {"message", "Sua conta entrou em outro computador."}});
                }
                mine.clear();
            }
            mine.push_back(id);
        }

        Json ready = Json::object();
        ready["type"] = "ready";
        ready["protocol_version"] = PROTOCOL_VERSION;
        if (account) ready["account"] = account_json(*account);
        if (party) ready["party"] = party->to_json();
        const auto timeout = options.party.timeout_ms;
        ready["timeout_seconds"] = timeout % 1000 == 0 ? Json(timeout / 1000) : Json(static_cast<double>(timeout) / 1000.0);
        if (!token.empty()) ready["resume_token"] = token;
        send(*connection, ready);
        ++stats.signed_in;
        if (resumed) ++stats.resumed;
        const std::string how = !account ? " with the room secret" : resumed ? " by resume token" : " by password";
        log.line(id, "signed in" + (account ? " as " + account->email + " (" + account->id + ")" : std::string()) + how +
                         ", player " + request.player_name + ", " + (party ? "party " + party->code : std::string("lobby")));
        co_return true;
    }

    // A client that signed in by password earlier in its run shows its token
    // instead: one lookup, no key derivation. A token that does not hold for
    // any reason falls back to the password, without a word to the client.
    std::optional<AccountRecord> resume(const SignInRequest& request) {
        if (!tokens || request.resume_token.empty()) return std::nullopt;
        try {
            return tokens->redeem(request.resume_token, request.email, request.client_instance_id);
        } catch (const std::exception& e) {
            log.line(0, std::string("resume token not checked: ") + e.what());
            return std::nullopt;
        }
    }

    // A token for the client's later connections, written on the pool; without
    // an instance id to bind it to, or when the database refuses, none.
    asio::awaitable<std::string> issue_token(const AccountRecord& account, const std::string& instance, SessionId id) {
        if (!tokens || !is_hex32(instance)) co_return std::string();
        try {
            auto write = [tokens = tokens.get(), account, instance] { return tokens->issue(account, instance); };
            co_return co_await on_pool(pool, io.get_executor(), std::move(write));
        } catch (const std::exception& e) {
            log.line(id, std::string("resume token not issued: ") + e.what());
            co_return std::string();
        }
    }

    void handle(PeerConnection& connection, const std::string& line) {
        const SessionId id = connection.id();
        Json message;
        try {
            message = parse_line(line);
        } catch (const LinkError& e) {
            log.line(id, "malformed line of " + std::to_string(line.size()) + " bytes: " + parse_complaint(e.what()));
            connection.close();
            return;
        }
        const std::string type = text_member(message, "type");
        if (type == "heartbeat") {
            if (!heartbeat_in_pace(id)) return;
            send(connection, pong_for(message));
            rules.heartbeat(id, message.contains("metrics") ? message["metrics"] : Json());
        } else if (type == "roster_request") {
            Json roster = rules.roster(id);
            if (!roster.is_null()) send(connection, roster);
        } else if (type == "leave") {
            log.line(id, "left");
            rules.leave(id);
        }
    }

    void forget(SessionId id) {
        rules.detach(id);
        sessions.erase(id);
        if (auto pace = heartbeat_paces.find(id); pace != heartbeat_paces.end()) {
            if (pace->second.dropped) log.line(id, std::to_string(pace->second.dropped) + " heartbeats dropped in all");
            heartbeat_paces.erase(pace);
        }
        auto account = account_of.find(id);
        if (account == account_of.end()) return;
        auto mine = by_account.find(account->second.id);
        if (mine != by_account.end()) {
            std::erase(mine->second, id);
            if (mine->second.empty()) by_account.erase(mine);
        }
        account_of.erase(account);
    }

    // Once a second: the caps' report when due, and the heap's free memory
    // back to the system after a burst of connections has gone.
    asio::awaitable<void> housekeeping_loop() {
        asio::steady_timer timer(io);
        auto last_report = std::chrono::steady_clock::now();
        std::uint64_t last_open = 0;
        for (;;) {
            timer.expires_after(std::min<std::chrono::milliseconds>(options.cap_report, std::chrono::seconds(1)));
            auto [error] = co_await timer.async_wait(use_tuple);
            if (error) co_return;
            const auto now = std::chrono::steady_clock::now();
            if (now - last_report >= options.cap_report) {
                last_report = now;
                if (over_cap.per_address || over_cap.total || over_cap.busy) {
                    log.line(0, "closed at once since the last report: " + std::to_string(over_cap.per_address) +
                                    " over " + std::to_string(options.waiting_per_address) +
                                    " connections not signed in from one address, " + std::to_string(over_cap.total) +
                                    " over " + std::to_string(options.max_connections) + " connections in all, " +
                                    std::to_string(over_cap.busy) + " sign-ins with the queue full");
                    over_cap = {};
                }
            }
            // Once many connections have gone and the count has stopped falling.
            const std::uint64_t open = stats.open_connections;
            if (closed_since_trim >= TRIM_AFTER_CLOSES && open >= last_open) {
                return_free_heap();
                closed_since_trim = 0;
            }
            last_open = open;
        }
    }

    asio::awaitable<void> presence_loop() {
        asio::steady_timer timer(io);
        for (;;) {
            timer.expires_after(options.tick);
            auto [error] = co_await timer.async_wait(use_tuple);
            if (error) co_return;
            // While shutting down, connections end by the server's doing:
            // nobody's seat or party should be counted against them.
            if (stopping) continue;
            rules.tick();
            if (crew) crew->tick();
            log_held_news();
        }
    }

    asio::awaitable<void> alive_loop() {
        asio::steady_timer timer(io);
        for (;;) {
            options.alive();
            timer.expires_after(options.alive_every);
            auto [error] = co_await timer.async_wait(use_tuple);
            if (error) co_return;
        }
    }

    asio::awaitable<void> wind_down() {
        stopping = true;
        std::error_code ignored;
        acceptor.close(ignored);
        for (auto& [id, connection] : live) connection->finish();
        log.line(0, "shutting down: " + std::to_string(live.size()) + " connections closing");
        asio::steady_timer timer(io);
        const auto deadline = std::chrono::steady_clock::now() + options.shutdown_limit;
        while (!live.empty() && std::chrono::steady_clock::now() < deadline) {
            timer.expires_after(std::chrono::milliseconds(20));
            co_await timer.async_wait(use_tuple);
        }
        io.stop();
    }

    // Ends sessions whose account was disabled or whose password was reset
    // since they signed in.
    asio::awaitable<void> access_loop() {
        asio::steady_timer timer(io);
        for (;;) {
            timer.expires_after(options.access_check);
            auto [error] = co_await timer.async_wait(use_tuple);
            if (error) co_return;
            if (!store || account_of.empty()) continue;
            std::vector<std::string> ids;
            for (const auto& [session, account] : by_account) ids.push_back(session);
            using Fresh = std::map<std::string, std::optional<AccountRecord>>;
            Fresh fresh;
            try {
                auto read = [store = store, ids] {
                    Fresh out;
                    for (const auto& account_id : ids) out[account_id] = store->get(account_id);
                    return out;
                };
                fresh = co_await on_pool(pool, io.get_executor(), std::move(read));
            } catch (const std::exception& e) {
                log.line(0, std::string("access check failed: ") + e.what());
                continue;
            }
            std::vector<SessionId> revoked;
            for (const auto& [session, account] : account_of) {
                auto it = fresh.find(account.id);
                if (it == fresh.end()) continue;
                try {
                    accounts::AccountStore::check_access(it->second, account.auth_version);
                } catch (const accounts::AccountError&) {
                    revoked.push_back(session);
                }
            }
            for (SessionId session : revoked) {
                auto it = sessions.find(session);
                if (it == sessions.end() || it->second->closing()) continue;
                log.line(session, "session revoked: account disabled or password reset");
                it->second->send_and_close(
                    error_message("session_revoked", std::string(accounts::messages::session_revoked)));
            }
        }
    }
};

PartyServer::PartyServer(ServerOptions options, std::optional<asio::ssl::context> tls,
                         std::shared_ptr<accounts::AccountStore> store, ServerLog& log) {
    if (options.mode == "accounts") {
        if (!tls) throw ValidationError("Contas exigem WVL_TLS_CERT e WVL_TLS_KEY. Não envie senhas sem TLS.");
        if (!store) throw ValidationError("O modo de contas precisa do banco de contas.");
    } else if (options.mode == "legacy") {
        if (!options.address.is_loopback())
            throw ValidationError("O modo legacy (TCP sem TLS) só escuta em endereço local (127.0.0.1).");
        if (options.room_secret.empty()) throw ValidationError("O modo legacy exige WVL_ROOM_SECRET.");
        store.reset();
        tls.reset();
    } else {
        throw ValidationError("WVL_AUTH_MODE deve ser legacy ou accounts.");
    }
    // An idle connection keeps no TLS read and write buffers.
    if (tls) SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
    _impl = std::make_unique<Impl>(std::move(options), std::move(tls), std::move(store), log);
}

PartyServer::~PartyServer() {
    _impl->io.stop();
    _impl->pool.stop();
    _impl->pool.join();
    _impl->prep.stop();
    _impl->prep.join();
}

void PartyServer::listen() {
    auto& acceptor = _impl->acceptor;
    tcp::endpoint endpoint(_impl->options.address, static_cast<unsigned short>(_impl->options.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    // asio keeps the record it makes for each socket, for reuse, and never
    // frees it. Made together now, the records for a burst of connections sit
    // side by side instead of scattered between the connections' own memory,
    // where they would keep the heap from shrinking once the burst is gone.
    {
        const std::size_t records = std::min<std::size_t>(
            _impl->options.max_connections ? _impl->options.max_connections : 256, MAX_RESERVED_SOCKET_RECORDS);
        std::vector<tcp::socket> reserved;
        reserved.reserve(records);
        for (std::size_t i = 0; i < records; ++i) {
            std::error_code error;
            reserved.emplace_back(_impl->io);
            if (reserved.back().open(tcp::v4(), error); error) break;
        }
    }
    _impl->log.line(0, "listening on " + _impl->options.address.to_string() + ":" + std::to_string(port()) + " (" +
                           _impl->options.mode + (_impl->tls ? ", TLS)" : ", plain TCP)"));
}

int PartyServer::port() const {
    std::error_code ignored;
    return _impl->acceptor.local_endpoint(ignored).port();
}

void PartyServer::run() {
    auto& impl = *_impl;
    asio::co_spawn(impl.io, impl.accept_loop(), ReportFailure{&impl.log, 0});
    asio::co_spawn(impl.io, impl.presence_loop(), ReportFailure{&impl.log, 0});
    asio::co_spawn(impl.io, impl.access_loop(), ReportFailure{&impl.log, 0});
    asio::co_spawn(impl.io, impl.housekeeping_loop(), ReportFailure{&impl.log, 0});
    if (impl.options.alive && impl.options.alive_every.count() > 0)
        asio::co_spawn(impl.io, impl.alive_loop(), ReportFailure{&impl.log, 0});
    impl.io.run();
}

void PartyServer::stop() { _impl->io.stop(); }

void PartyServer::shutdown() {
    auto& impl = *_impl;
    asio::post(impl.io, [&impl] {
        if (impl.stopping) return;
        asio::co_spawn(impl.io, impl.wind_down(), ReportFailure{&impl.log, 0});
    });
}

const ServerStats& PartyServer::stats() const { return _impl->stats; }

}  // namespace wvl::party
