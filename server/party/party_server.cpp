#include "server/party/party_server.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>
#include <openssl/ssl.h>

#include <algorithm>
#include <system_error>

#include "core/validation_error.h"
#include "protocol/async_helpers.h"
#include "server/account_store.h"
#include "server/party/admission.h"
#include "server/party/listener.h"
#include "server/party/metrics_endpoint.h"
#include "server/party/network_threads.h"
#include "server/party/party_book.h"
#include "server/party/proxy_gate.h"
#include "server/party/server_metrics.h"
#include "server/party/session.h"
#include "server/party/sign_ins.h"

namespace wvl::party {

using asio::ip::tcp;

namespace {

// Completion handler for the spawned coroutines: a null error means a normal end, anything else is
// logged under the connection's id, or 0 for the server's own loops. It does not restart the
// coroutine, so a loop that ends by exception stays ended. The log has to outlive the coroutines
// that report to it.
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

// How recently every network thread must have run its timer for the
// watchdog's ping: four of its half-second periods.
constexpr std::chrono::milliseconds ALIVE_WITHIN{2000};

// An SSL object copies its mode from the context when it is created, so this has to run before the
// context serves a connection. Both the constructor and reload_tls do so.
void prepare_tls(asio::ssl::context& tls) {
    // An idle connection keeps no TLS read and write buffers.
    SSL_CTX_set_mode(tls.native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

}  // namespace

// Keeps part of the process's file limit free for files other than connections: a tenth, but at
// least 64. A limit of 1024 reserves 102 and gives 922. A limit of 100 is not above twice the
// reserve of 64, so it is halved to 50. A limit of 0 gives 0, which accepted reads as no cap.
std::size_t connection_cap(std::size_t file_limit) {
    if (file_limit == 0) return 0;
    const std::size_t reserve = std::max<std::size_t>(64, file_limit / 10);
    return file_limit > 2 * reserve ? file_limit - reserve : file_limit / 2;
}

// The pieces, wired: the network threads, admission at the game port, the
// sign-ins, the book, and a session per connection on its own thread.
struct PartyServer::Impl {
    ServerOptions options;
    // The certificate new connections get; each connection keeps its own.
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<accounts::AccountStore> store;
    ServerLog& log;
    NetworkThreads threads;
    // The one thread that writes the party journal and resume tokens and
    // reads accounts for the access check: none of it waits on the book's
    // thread or takes a key-derivation worker.
    asio::thread_pool database{1};
    ServerStats stats;
    ServerMetrics metrics;
    Admission admission;
    SignIns sign_ins;
    PartyBook book;
    std::unique_ptr<Listener> listener;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint;

    Impl(ServerOptions o, std::optional<asio::ssl::context> t, std::shared_ptr<accounts::AccountStore> s, ServerLog& l)
        : options(std::move(o)),
          tls(t ? std::make_shared<asio::ssl::context>(std::move(*t)) : nullptr),
          store(std::move(s)),
          log(l),
          threads(options.threads, [this](const std::string& what) { log.line(0, what); }),
          admission(options, stats, metrics),
          sign_ins(threads.book().get_executor(), database, options, store, stats, metrics, admission, log),
          book(threads.book(), database, options, store, stats, metrics, admission, sign_ins, log) {
        listener = std::make_unique<Listener>(threads.network_contexts(),
                                              [this](const std::string& what) { log.line(0, what); });
    }

    // A socket the listener accepted onto `context`: admitted under the caps
    // and served there, or closed at once.
    // `remote` comes from accept: a balancer's health check that sends its
    // header and resets at once is still known as the balancer's.
    void accepted(std::size_t thread, asio::io_context& context, tcp::socket socket, const tcp::endpoint& remote) {
        if (options.trusted_proxies.contains(remote.address())) {
            // A balancer's connection: its header is read on the connection's
            // thread before the caps see it, so waiting for it never counts
            // against the balancer's own address.
            asio::co_spawn(context, gate(thread, context, std::move(socket), remote.address().to_string()),
                           ReportFailure{&log, 0});
            return;
        }
        admit(thread, context, std::move(socket), std::string());
    }

    // On the book's thread; `relayed` as for Admission::admit.
    void admit(std::size_t thread, asio::io_context& context, tcp::socket socket, const std::string& relayed) {
        const bool through_proxy = !relayed.empty();
        auto admitted = admission.admit(context, std::move(socket), tls, relayed);
        if (!admitted) return;
        const auto& connection = admitted->connection;
        book.track(connection);
        // Thread 0 is the book's; the listener counts the network threads from 0.
        log.line(connection->id(), "accepted from " + connection->peer() + (through_proxy ? " through a proxy" : "") +
                                       (threads.size() > 2 ? " (thread " + std::to_string(thread + 1) + ")" : ""));
        asio::co_spawn(context, serve(connection, admitted->how), ReportFailure{&log, connection->id()});
    }

    // On the connection's thread: the balancer's header, then back to the
    // book's thread to be admitted as the player's connection.
    asio::awaitable<void> gate(std::size_t thread, asio::io_context& context, tcp::socket socket, std::string proxy) {
        const proxy::GateDecision decision = co_await read_proxy_gate(socket, options.proxy_header_within);
        std::error_code ignored;
        if (decision.action == proxy::GateAction::health_check) {
            // Every balancer checks every node each second: no log line. The
            // answer comes from this thread's loop, so a frozen node, whose
            // port the kernel still opens, fails the check instead of
            // passing it. Three bytes fit any fresh socket's send buffer.
            co_await asio::async_write(socket, asio::buffer(HEALTH_CHECK_ANSWER), use_tuple);
            socket.close(ignored);
            co_return;
        }
        if (decision.action != proxy::GateAction::serve) {
            socket.close(ignored);
            asio::post(threads.book(), [this, proxy = std::move(proxy), reason = decision.reason] {
                metrics.count_refusal("proxy_header");
                log.line(0, "refused a connection from the proxy " + proxy + ": " + reason);
            });
            co_return;
        }
        asio::post(threads.book(), [this, thread, &context, socket = std::move(socket),
                                    player = proxy::address_text(decision.source)]() mutable {
            if (book.stopping()) return;
            admit(thread, context, std::move(socket), player);
        });
    }

    asio::awaitable<void> serve(std::shared_ptr<PeerConnection> connection, AddressCaps::Admit admitted) {
        Session session(std::move(connection), admitted, book, options, stats, log);
        co_await session.serve();
    }

    asio::awaitable<void> alive_loop() {
        asio::steady_timer timer(threads.book());
        bool held = false;
        for (;;) {
            // A wedged network thread drops its share of the players silently:
            // the supervisor hears nothing until every thread runs again.
            const bool alive = threads.all_alive(ALIVE_WITHIN);
            if (alive) options.alive();
            if (alive == held) {
                held = !alive;
                log.line(0, held ? "watchdog ping held back: a network thread has not run for " +
                                       std::to_string(ALIVE_WITHIN.count()) + " ms"
                                 : "watchdog ping resumed: every network thread runs");
            }
            timer.expires_after(options.alive_every);
            auto [error] = co_await timer.async_wait(use_tuple);
            if (error) co_return;
        }
    }

    std::string metrics_page() {
        MetricsFigures figures;
        book.fill(figures);
        figures.queue_waiting = sign_ins.waiting();
        figures.queue_running = static_cast<std::uint64_t>(sign_ins.running());
        for (std::size_t t = 0; t < threads.size(); ++t) figures.lags.push_back(threads.lag(t));
        return party::metrics_page(stats, metrics, figures);
    }
};

// The mode is checked before anything is built, so a bad configuration throws with no port open or
// thread started. Accounts need both TLS and a store; legacy needs a loopback address and a room
// secret.
PartyServer::PartyServer(ServerOptions options, std::optional<asio::ssl::context> tls,
                         std::shared_ptr<accounts::AccountStore> store, ServerLog& log) {
    if (options.mode == "accounts") {
        if (!tls) throw ValidationError("Contas exigem WVL_TLS_CERT e WVL_TLS_KEY. Não envie senhas sem TLS.");
        if (!store) throw ValidationError("O modo de contas precisa do banco de contas.");
    } else if (options.mode == "legacy") {
        if (!options.address.is_loopback())
            throw ValidationError("O modo legacy (TCP sem TLS) só escuta em endereço local (127.0.0.1).");
        if (options.room_secret.empty()) throw ValidationError("O modo legacy exige WVL_ROOM_SECRET.");
        // Legacy drops a store or certificate it was given, because later code tells the mode by
        // whether these are present.
        store.reset();
        tls.reset();
    } else {
        throw ValidationError("WVL_AUTH_MODE deve ser legacy ou accounts.");
    }
    if (tls) prepare_tls(*tls);
    _impl = std::make_unique<Impl>(std::move(options), std::move(tls), std::move(store), log);
}

PartyServer::~PartyServer() {
    _impl->threads.stop_book();
    _impl->threads.stop_others();
    _impl->sign_ins.stop();
    // The journal's last writes are made before the process goes.
    _impl->database.join();
    _impl->threads.drop_pending();
}

void PartyServer::listen() {
    auto& impl = *_impl;
    const tcp::endpoint endpoint(impl.options.address, static_cast<unsigned short>(impl.options.port));
    impl.listener->open(endpoint, impl.options.max_connections ? impl.options.max_connections : 256);
    impl.log.line(0, "listening on " + impl.options.address.to_string() + ":" + std::to_string(port()) + " (" +
                         impl.options.mode + (impl.tls ? ", TLS)" : ", plain TCP)"));
    if (impl.options.metrics) {
        impl.metrics_endpoint = std::make_unique<MetricsEndpoint>(
            impl.threads.book(), *impl.options.metrics, [&impl] { return impl.metrics_page(); },
            [&impl](const std::string& what) { impl.log.line(0, what); });
        impl.log.line(0, "metrics on http://" + impl.options.metrics->address().to_string() + ":" +
                             std::to_string(metrics_port()) + "/metrics");
    }
}

int PartyServer::metrics_port() const { return _impl->metrics_endpoint ? _impl->metrics_endpoint->port() : 0; }

void PartyServer::reload_tls(asio::ssl::context fresh) {
    prepare_tls(fresh);
    auto next = std::make_shared<asio::ssl::context>(std::move(fresh));
    asio::post(_impl->threads.book(), [impl = _impl.get(), next = std::move(next)]() mutable {
        if (!impl->tls) return;  // plain TCP stays plain
        impl->tls = std::move(next);
        impl->log.line(0, "TLS certificate reloaded: new connections use it");
    });
}

int PartyServer::port() const { return _impl->listener->port(); }

void PartyServer::run() {
    auto& impl = *_impl;
    auto& io = impl.threads.book();
    auto accepted = [&impl](std::size_t thread, asio::io_context& context, tcp::socket socket,
                            const tcp::endpoint& remote) { impl.accepted(thread, context, std::move(socket), remote); };
    asio::co_spawn(io, impl.listener->run(accepted), ReportFailure{&impl.log, 0});
    impl.book.start();
    if (impl.options.alive && impl.options.alive_every.count() > 0)
        asio::co_spawn(io, impl.alive_loop(), ReportFailure{&impl.log, 0});
    if (impl.metrics_endpoint) impl.metrics_endpoint->start();
    impl.threads.run();
}

void PartyServer::stop() { _impl->threads.stop_book(); }

void PartyServer::shutdown() {
    auto& impl = *_impl;
    asio::post(impl.threads.book(), [&impl] {
        if (impl.book.stopping()) return;
        auto stop_taking = [&impl] {
            impl.listener->close();
            if (impl.metrics_endpoint) impl.metrics_endpoint->stop();
        };
        asio::co_spawn(impl.threads.book(), impl.book.wind_down(stop_taking), ReportFailure{&impl.log, 0});
    });
}

const ServerStats& PartyServer::stats() const { return _impl->stats; }

}  // namespace wvl::party
