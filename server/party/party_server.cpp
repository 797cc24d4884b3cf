#include "server/party/party_server.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <system_error>

#include "core/platform/heap.h"
#include "core/validation_error.h"
#include "protocol/async_helpers.h"
#include "protocol/link_error.h"
#include "protocol/wire.h"
#include "server/account_store.h"
#include "server/party/fast_lines.h"
#include "server/party/host.h"
#include "server/party/party_server_impl.h"

namespace wvl::party {

namespace {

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

struct ReportFailure {
    ServerLog* log;
    std::uint64_t connection;
    void operator()(const std::exception_ptr& error) const noexcept {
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

// The real client's roster request, byte for byte.
constexpr std::string_view ROSTER_REQUEST_LINE = R"({"type": "roster_request"})";

// Connections closed before the heap's free memory is given back.
constexpr std::uint64_t TRIM_AFTER_CLOSES = 128;

void prepare_tls(asio::ssl::context& tls) {
    // An idle connection keeps no TLS read and write buffers.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

Json error_message(const std::string& code, const std::string& message) {
    Json out = Json::object();
    out["type"] = "error";
    out["code"] = code;
    out["message"] = message;
    return out;
}

}  // namespace

std::size_t connection_cap(std::size_t file_limit) {
    if (file_limit == 0) return 0;
    const std::size_t reserve = std::max<std::size_t>(64, file_limit / 10);
    return file_limit > 2 * reserve ? file_limit - reserve : file_limit / 2;
}

PartyServer::Impl::Impl(ServerOptions o, std::optional<asio::ssl::context> t, std::shared_ptr<accounts::AccountStore> s,
                        ServerLog& l)
    : options(std::move(o)),
      tls(t ? std::make_shared<asio::ssl::context>(std::move(*t)) : nullptr),
      store(std::move(s)),
      log(l),
      pool(static_cast<std::size_t>(std::max(1, options.auth_workers))),
      rules(
          options.party,
          [start = std::chrono::steady_clock::now()] {
              return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
          },
          [this](SessionId session, const Json& message) { deliver(session, message); }, secure_random),
      news_pace(options.member_news_log.count()),
      address_caps(options.waiting_per_address),
      queue(SignInQueueSettings{options.auth_workers, options.sign_ins_per_account, options.sign_ins_per_address,
                                std::chrono::duration<double>(options.sign_in_wait).count()}) {
    contexts.push_back(&io);
    for (int t = 1; t < std::max(1, options.threads); ++t) {
        more_contexts.push_back(std::make_unique<NetworkContext>());
        contexts.push_back(more_contexts.back().get());
    }
    lags = std::make_unique<std::atomic<double>[]>(contexts.size());
    listener = std::make_unique<Listener>(std::vector<asio::io_context*>(contexts.begin(), contexts.end()),
                                          [this](const std::string& what) { log.line(0, what); });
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

void PartyServer::Impl::restore_parties() {
    saved_parties = std::make_unique<PartyDatabase>(options.party_db, [this](const std::string& what) {
        if (what.find(" not saved: ") != std::string::npos) ++stats.database_write_failures;
        log.line(0, what);
    });
    rules.keep_in(*saved_parties, [] {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    });
    auto saved = saved_parties->load();
    rules.restore(saved);
    log.line(0, "parties restored: " + std::to_string(rules.party_count()) + " of " + std::to_string(saved.size()) +
                    " saved (the rest had expired)");
}

void PartyServer::Impl::deliver(SessionId session, const Json& message) {
    PeerConnection* connection = sessions.find(session);
    if (!connection) return;
    const std::string type = text_member(message, "type");
    if (type == "replaced") {
        log.line(session, "replaced by a newer connection of the same player");
        connection->send_and_close(message);
        return;
    }
    send(*connection, message);
}

void PartyServer::Impl::log_news(const PartyDetails& party, const Json& message) {
    const std::string subject = "party " + party.code + ": " + quoted_text(text_member(message, "player_name"));
    auto held = news_pace.admit(subject, steady_ms());
    if (!held) return;
    std::string line = subject + " " + news_text(message);
    if (*held) line += " (" + std::to_string(*held) + " earlier changes not logged)";
    log.line(0, line);
}

void PartyServer::Impl::log_held_news() {
    for (const auto& [subject, held] : news_pace.overdue(steady_ms()))
        log.line(0, subject + ": " + std::to_string(held) + " more changes not logged");
}

bool PartyServer::Impl::heartbeat_in_pace(SessionId id, HeartbeatPace& pace) {
    const Millis now = steady_ms();
    if (pace.gate.admit(now)) return true;
    ++stats.dropped_heartbeats;
    if (pace.dropped++ == 0 || now - pace.logged_at >= options.dropped_heartbeats_log.count()) {
        pace.logged_at = now;
        log.line(id, "heartbeats faster than the pace: " + std::to_string(pace.dropped) + " dropped");
    }
    return false;
}

bool PartyServer::Impl::roster_in_pace(SessionId id, HeartbeatPace& pace) {
    const Millis now = steady_ms();
    if (pace.roster_gate.admit(now)) return true;
    ++stats.dropped_rosters;
    if (pace.rosters_dropped++ == 0 || now - pace.rosters_logged_at >= options.dropped_heartbeats_log.count()) {
        pace.rosters_logged_at = now;
        log.line(id, "roster requests faster than the pace: " + std::to_string(pace.rosters_dropped) + " dropped");
    }
    return false;
}

void PartyServer::Impl::post_roster(const std::shared_ptr<PeerConnection>& connection, HeartbeatPace& pace) {
    if (!roster_in_pace(connection->id(), pace)) return;
    // One job at the book answers every request made while it waited.
    if (pace.rosters_asked->fetch_add(1) > 0) return;
    asio::post(io, [this, connection, asked = pace.rosters_asked] {
        for (auto n = asked->exchange(0); n > 0 && !connection->closing(); --n) send_roster(*connection);
    });
}

void PartyServer::Impl::post_leave(SessionId id, HeartbeatPace& pace) {
    // Once left, the connection is in the lobby: more leaves change nothing.
    if (pace.left) return;
    pace.left = true;
    asio::post(io, [this, id] {
        log.line(id, "left");
        rules.leave(id);
    });
}

void PartyServer::Impl::send(PeerConnection& connection, const Json& message) {
    send_with(connection, [&](std::string& out) { out += encode_message(message); });
}

void PartyServer::Impl::send_roster(PeerConnection& connection) {
    // In the lobby there is no roster and nothing is sent.
    send_with(connection, [&](std::string& out) { rules.append_roster_line(connection.id(), out); });
}

void PartyServer::Impl::accepted(std::size_t thread, asio::io_context& context, tcp::socket socket) {
    std::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    const std::string peer = ignored ? std::string("?") : remote.address().to_string();
    // Over a cap the connection costs nothing more: closed before any TLS
    // state or log line, and counted for the next report.
    if (options.max_connections && stats.open_connections >= options.max_connections) {
        ++over_cap.total;
        ++stats.over_cap;
        count_refusal("connection_cap");
        socket.close(ignored);
        return;
    }
    const AddressCaps::Admit admitted = address_caps.admit(peer);
    if (admitted == AddressCaps::Admit::refused) {
        ++over_cap.per_address;
        ++stats.over_cap;
        count_refusal("address_cap");
        socket.close(ignored);
        return;
    }
    ++stats.accepted;
    ++stats.open_connections;
    socket.set_option(tcp::no_delay(true), ignored);
    auto connection = std::make_shared<PeerConnection>(context, std::move(socket), tls, ++next_id, options.limits);
    live[connection->id()] = connection;
    log.line(connection->id(), "accepted from " + connection->peer() +
                                   (contexts.size() > 1 ? " (thread " + std::to_string(thread) + ")" : ""));
    asio::co_spawn(context, serve(connection, admitted), ReportFailure{&log, connection->id()});
}

asio::awaitable<std::optional<std::string_view>> PartyServer::Impl::read_line(PeerConnection& connection) {
    try {
        co_return co_await connection.read_line();
    } catch (const LinkError&) {
        log.line(connection.id(), "line over " + std::to_string(connection.line_cap()) + " bytes: closed");
        connection.close();
        co_return std::nullopt;
    }
}

asio::awaitable<void> PartyServer::Impl::serve(std::shared_ptr<PeerConnection> connection,
                                               AddressCaps::Admit admitted) {
    // On the connection's own network thread: TLS, reading and answering
    // heartbeats. The book (sign-ins, parties, sessions) is kept by the
    // server's first thread, and its work goes there.
    const SessionId id = connection->id();
    std::string failure = co_await connection->open();
    bool signed_in = false;
    HeartbeatPace pace{RateGate(options.heartbeats_per_second, options.heartbeat_burst), 0, 0,
                       RateGate(options.rosters_per_second, options.roster_burst)};
    try {
        connection->set_line_cap(MAX_AUTH_LINE_BYTES);
        if (!failure.empty()) {
            log.line(id, "TLS handshake failed: " + failure);
        } else if (auto first = co_await read_line(*connection)) {
            const std::string first_line(*first);
            signed_in = co_await asio::co_spawn(io, sign_in(connection, first_line, admitted), asio::use_awaitable);
            if (signed_in) connection->set_line_cap(MAX_LINE_BYTES);
            while (auto line = co_await read_line(*connection)) {
                // A closing connection's lines are read only to let its last
                // message reach the client; they change nothing.
                if (signed_in && !connection->closing()) handle(connection, *line, pace);
            }
        }
    } catch (const std::exception& e) {
        // Whatever went wrong stays with this connection.
        log.line(id, std::string("failed: ") + e.what());
    }
    if (pace.dropped) log.line(id, std::to_string(pace.dropped) + " heartbeats dropped in all");
    if (pace.rosters_dropped) log.line(id, std::to_string(pace.rosters_dropped) + " roster requests dropped in all");
    std::string reason = connection->close_reason();
    connection->close();
    co_await asio::co_spawn(io, closed(connection, admitted), asio::use_awaitable);
    --stats.open_connections;
    log.line(id, reason.empty() ? "closed" : "closed: " + reason);
}

asio::awaitable<void> PartyServer::Impl::closed(std::shared_ptr<PeerConnection> connection,
                                                AddressCaps::Admit admitted) {
    const SessionId id = connection->id();
    // A sign-in that failed half-way may have left its session behind.
    const bool was_signed_in = forget(id);
    // Its place under the address cap was given back when it signed in.
    if (!was_signed_in) address_caps.release(connection->peer(), admitted);
    live.erase(id);
    ++closed_since_trim;
    co_return;
}

void PartyServer::Impl::refuse(PeerConnection& connection, const std::string& code, const std::string& message) {
    ++stats.refused;
    count_refusal(code);
    log.line(connection.id(), "refused: " + code);
    connection.send_and_close(error_message(code, message));
}

void PartyServer::Impl::handle(const std::shared_ptr<PeerConnection>& connection, std::string_view line,
                               HeartbeatPace& pace) {
    const SessionId id = connection->id();
    // The real client's heartbeats and roster requests, read and answered
    // without a document; other lines the general way below.
    if (auto beat = read_heartbeat_line(line)) {
        if (!heartbeat_in_pace(id, pace)) return;
        send_with(*connection, [&](std::string& out) { append_pong_line(out, beat->seq); });
        asio::post(io, [this, id, figures = beat->figures] { rules.heartbeat(id, figures); });
        return;
    }
    if (line == ROSTER_REQUEST_LINE) {
        post_roster(connection, pace);
        return;
    }
    Json message;
    try {
        message = parse_line(line);
    } catch (const LinkError& e) {
        log.line(id, "malformed line of " + std::to_string(line.size()) + " bytes: " + parse_complaint(e.what()));
        connection->close();
        return;
    }
    const std::string type = text_member(message, "type");
    if (type == "heartbeat") {
        if (!heartbeat_in_pace(id, pace)) return;
        send(*connection, pong_for(message));
        const MemberFigures figures = read_figures(message.contains("metrics") ? message["metrics"] : Json());
        asio::post(io, [this, id, figures] { rules.heartbeat(id, figures); });
    } else if (type == "roster_request") {
        post_roster(connection, pace);
    } else if (type == "leave") {
        post_leave(id, pace);
    }
}

bool PartyServer::Impl::forget(SessionId id) {
    rules.detach(id);
    return sessions.forget(id);
}

asio::awaitable<void> PartyServer::Impl::housekeeping_loop() {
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
                log.line(0, "closed at once since the last report: " + std::to_string(over_cap.per_address) + " over " +
                                std::to_string(options.waiting_per_address) + " (and " +
                                std::to_string(options.waiting_per_address) +
                                " for known players) connections not signed in from one address, " +
                                std::to_string(over_cap.total) + " over " + std::to_string(options.max_connections) +
                                " connections in all, " + std::to_string(over_cap.busy) +
                                " sign-ins with the queue full");
                over_cap = {};
            }
        }
        // Once many connections have gone and the count has stopped falling.
        const std::uint64_t open = stats.open_connections;
        if (closed_since_trim >= TRIM_AFTER_CLOSES && open >= last_open) {
            platform::release_free_heap();
            closed_since_trim = 0;
        }
        last_open = open;
    }
}

asio::awaitable<void> PartyServer::Impl::presence_loop() {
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

asio::awaitable<void> PartyServer::Impl::alive_loop() {
    asio::steady_timer timer(io);
    for (;;) {
        options.alive();
        timer.expires_after(options.alive_every);
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
    }
}

asio::awaitable<void> PartyServer::Impl::lag_loop(std::size_t thread) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        timer.expires_at(due);
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
        lags[thread] = std::chrono::duration<double>(std::chrono::steady_clock::now() - due).count();
    }
}

std::string PartyServer::Impl::metrics_page() {
    MetricsText out;
    const std::uint64_t open = stats.open_connections, signed_in = sessions.count();
    out.family("warvel_connections", "gauge", "Open connections of the game port, by state.");
    out.sample("warvel_connections", open > signed_in ? open - signed_in : 0, {{"state", "signing_in"}});
    out.sample("warvel_connections", signed_in, {{"state", "signed_in"}});
    out.family("warvel_players_in_parties", "gauge", "Signed-in connections seated in a party.");
    out.sample("warvel_players_in_parties", static_cast<std::uint64_t>(rules.attached_sessions()));
    out.family("warvel_parties", "gauge", "Parties held, with or without members online.");
    out.sample("warvel_parties", static_cast<std::uint64_t>(rules.party_count()));
    out.family("warvel_connections_accepted_total", "counter", "Connections accepted on the game port.");
    out.sample("warvel_connections_accepted_total", stats.accepted.load());
    out.family("warvel_sign_ins_total", "counter", "Sign-ins that succeeded, by how.");
    out.sample("warvel_sign_ins_total", metrics.by_password, {{"method", "password"}});
    out.sample("warvel_sign_ins_total", metrics.by_token, {{"method", "token"}});
    out.sample("warvel_sign_ins_total", metrics.by_room_secret, {{"method", "room_secret"}});
    out.family("warvel_refusals_total", "counter",
               "Connections refused or closed before sign-in, by reason (an error code, or a cap).");
    for (const auto& [reason, count] : metrics.refusals)
        out.sample("warvel_refusals_total", count, {{"reason", reason}});
    out.family("warvel_sign_in_queue_length", "gauge", "Password sign-ins waiting for a key-derivation worker.");
    out.sample("warvel_sign_in_queue_length", static_cast<std::uint64_t>(queue.waiting()));
    out.family("warvel_sign_in_queue_running", "gauge", "Key derivations running.");
    out.sample("warvel_sign_in_queue_running", static_cast<std::uint64_t>(queue.running()));
    metrics.queue_wait.write(out, "warvel_sign_in_queue_wait_seconds",
                             "Time a password sign-in waited for a key-derivation worker.");
    out.family("warvel_heartbeats_dropped_total", "counter", "Heartbeats past a connection's pace, left unanswered.");
    out.sample("warvel_heartbeats_dropped_total", stats.dropped_heartbeats.load());
    out.family("warvel_database_write_failures_total", "counter",
               "Writes to the database that failed (parties and resume tokens).");
    out.sample("warvel_database_write_failures_total", stats.database_write_failures.load());
    out.family("warvel_loop_lag_seconds", "gauge", "How late each network thread last ran a timer.");
    for (std::size_t t = 0; t < contexts.size(); ++t)
        out.sample("warvel_loop_lag_seconds", lags[t].load(), {{"thread", std::to_string(t)}});
    return out.text();
}

asio::awaitable<void> PartyServer::Impl::wind_down() {
    stopping = true;
    listener->close();
    if (metrics_endpoint) metrics_endpoint->stop();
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

asio::awaitable<void> PartyServer::Impl::access_loop() {
    asio::steady_timer timer(io);
    for (;;) {
        timer.expires_after(options.access_check);
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
        if (!store || !sessions.has_accounts()) continue;
        std::vector<std::string> ids = sessions.account_ids();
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
        for (const auto& [session, account] : sessions.accounts_by_session()) {
            auto it = fresh.find(account.id);
            if (it == fresh.end()) continue;
            try {
                accounts::AccountStore::check_access(it->second, account.auth_version);
            } catch (const accounts::AccountError&) {
                revoked.push_back(session);
            }
        }
        for (SessionId session : revoked) {
            PeerConnection* connection = sessions.find(session);
            if (!connection || connection->closing()) continue;
            log.line(session, "session revoked: account disabled or password reset");
            connection->send_and_close(
                error_message("session_revoked", std::string(accounts::messages::session_revoked)));
        }
    }
}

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
    if (tls) prepare_tls(*tls);
    _impl = std::make_unique<Impl>(std::move(options), std::move(tls), std::move(store), log);
}

PartyServer::~PartyServer() {
    _impl->io.stop();
    _impl->stop_threads();
    _impl->pool.stop();
    _impl->pool.join();
    _impl->prep.stop();
    _impl->prep.join();
    for (NetworkContext* context : _impl->contexts) context->drop_pending();
}

void PartyServer::listen() {
    const tcp::endpoint endpoint(_impl->options.address, static_cast<unsigned short>(_impl->options.port));
    _impl->listener->open(endpoint, _impl->options.max_connections ? _impl->options.max_connections : 256);
    _impl->log.line(0, "listening on " + _impl->options.address.to_string() + ":" + std::to_string(port()) + " (" +
                           _impl->options.mode + (_impl->tls ? ", TLS)" : ", plain TCP)"));
    if (_impl->options.metrics) {
        auto& impl = *_impl;
        impl.metrics_endpoint = std::make_unique<MetricsEndpoint>(
            impl.io, *impl.options.metrics, [&impl] { return impl.metrics_page(); },
            [&impl](const std::string& what) { impl.log.line(0, what); });
        impl.log.line(0, "metrics on http://" + impl.options.metrics->address().to_string() + ":" +
                             std::to_string(metrics_port()) + "/metrics");
    }
}

int PartyServer::metrics_port() const { return _impl->metrics_endpoint ? _impl->metrics_endpoint->port() : 0; }

void PartyServer::reload_tls(asio::ssl::context fresh) {
    prepare_tls(fresh);
    auto next = std::make_shared<asio::ssl::context>(std::move(fresh));
    asio::post(_impl->io, [impl = _impl.get(), next = std::move(next)]() mutable {
        if (!impl->tls) return;  // plain TCP stays plain
        impl->tls = std::move(next);
        impl->log.line(0, "TLS certificate reloaded: new connections use it");
    });
}

int PartyServer::port() const { return _impl->listener->port(); }

void PartyServer::run() {
    auto& impl = *_impl;
    auto accepted = [&impl](std::size_t thread, asio::io_context& context, tcp::socket socket) {
        impl.accepted(thread, context, std::move(socket));
    };
    asio::co_spawn(impl.io, impl.listener->run(accepted), ReportFailure{&impl.log, 0});
    asio::co_spawn(impl.io, impl.presence_loop(), ReportFailure{&impl.log, 0});
    asio::co_spawn(impl.io, impl.access_loop(), ReportFailure{&impl.log, 0});
    asio::co_spawn(impl.io, impl.housekeeping_loop(), ReportFailure{&impl.log, 0});
    if (impl.options.alive && impl.options.alive_every.count() > 0)
        asio::co_spawn(impl.io, impl.alive_loop(), ReportFailure{&impl.log, 0});
    for (std::size_t t = 0; t < impl.contexts.size(); ++t)
        asio::co_spawn(*impl.contexts[t], impl.lag_loop(t), ReportFailure{&impl.log, 0});
    if (impl.metrics_endpoint) impl.metrics_endpoint->start();
    for (auto& context : impl.more_contexts) {
        impl.threads.emplace_back([&context] {
            auto busy = asio::make_work_guard(*context);
            context->run();
        });
    }
    impl.io.run();
    impl.stop_threads();
}

void PartyServer::stop() { _impl->io.stop(); }

void PartyServer::Impl::stop_threads() {
    for (auto& context : more_contexts) context->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
}

void PartyServer::shutdown() {
    auto& impl = *_impl;
    asio::post(impl.io, [&impl] {
        if (impl.stopping) return;
        asio::co_spawn(impl.io, impl.wind_down(), ReportFailure{&impl.log, 0});
    });
}

const ServerStats& PartyServer::stats() const { return _impl->stats; }

}  // namespace wvl::party
