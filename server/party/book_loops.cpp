// The book's loops on its thread: presence, access, housekeeping, and the
// wind-down of a shutdown.

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <vector>

#include "core/platform/heap.h"
#include "protocol/async_helpers.h"
#include "server/party/party_book.h"

namespace wvl::party {

namespace {

// Connections closed before the heap's free memory is given back.
constexpr std::uint64_t TRIM_AFTER_CLOSES = 128;

}  // namespace

void PartyBook::start() {
    // Runs when a loop ends, with a null error if it returned by itself; one that threw is logged
    // and not started again here.
    auto report = [this](const std::exception_ptr& error) {
        if (!error) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            _log.line(0, std::string("task failed: ") + e.what());
        } catch (...) {
            _log.line(0, "task failed");
        }
    };
    asio::co_spawn(_io, presence_loop(), report);
    asio::co_spawn(_io, access_loop(), report);
    asio::co_spawn(_io, housekeeping_loop(), report);
}

asio::awaitable<void> PartyBook::housekeeping_loop() {
    asio::steady_timer timer(_io);
    auto last_report = std::chrono::steady_clock::now();
    auto last_retry = last_report;
    std::uint64_t last_open = 0;
    for (;;) {
        // Wakes about once a second even when cap_report is longer, since the held sign-in lines,
        // the journal and the heap are looked after in the same loop.
        timer.expires_after(std::min<std::chrono::milliseconds>(_options.cap_report, std::chrono::seconds(1)));
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_report >= _options.cap_report) {
            last_report = now;
            const std::string report = _admission.report();
            if (!report.empty()) _log.line(0, report);
        }
        _sign_ins.report_held();
        if (_journal && now - last_retry >= _options.journal_retry) {
            last_retry = now;
            _journal->retry();
        }
        // Once many connections have gone and the count has stopped falling.
        const std::uint64_t open = _stats.open_connections;
        // With 500 open, then 380 and 380 again, the pass that sees the fall waits and the next
        // one gives the heap back, so this is not done in the midst of a mass departure.
        if (_closed_since_trim >= TRIM_AFTER_CLOSES && open >= last_open) {
            platform::release_free_heap();
            _closed_since_trim = 0;
        }
        last_open = open;
    }
}

asio::awaitable<void> PartyBook::presence_loop() {
    asio::steady_timer timer(_io);
    for (;;) {
        timer.expires_after(_options.tick);
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
        // While shutting down, connections end by the server's doing:
        // nobody's seat or party should be counted against them.
        if (_stopping) continue;
        if (_cluster) _cluster->tick();
        else _rules.tick();
        if (_crew) _crew->tick();
        // Last, so that news the ticks above have queued goes out in this pass.
        _news.flush();
    }
}

asio::awaitable<void> PartyBook::access_loop() {
    asio::steady_timer timer(_io);
    for (;;) {
        timer.expires_after(_options.access_check);
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
        if (!_store || !_sessions.has_accounts()) continue;
        SignIns::Fresh fresh;
        try {
            // Sessions may come and go on this thread during the awaited read, so
            // accounts_by_session is walked only after it.
            fresh = co_await _sign_ins.read_accounts(_sessions.account_ids());
        } catch (const std::exception& e) {
            _log.line(0, std::string("access check failed: ") + e.what());
            continue;
        }
        std::vector<SessionId> revoked;
        for (const auto& [session, account] : _sessions.accounts_by_session()) {
            auto it = fresh.find(account.id);
            // An account that first signed in during the read was not asked for; it waits for the
            // next check.
            if (it == fresh.end()) continue;
            try {
                // The version passed is the one the session signed in with, not the fresh one, so
                // that a change since then can show.
                accounts::AccountStore::check_access(it->second, account.auth_version);
            } catch (const accounts::AccountError&) {
                // Gathered first and closed after the walk, so that closing does not happen while
                // the session map is being iterated.
                revoked.push_back(session);
            }
        }
        for (SessionId session : revoked) {
            PeerConnection* connection = _sessions.find(session);
            if (!connection || connection->closing()) continue;
            _log.line(session, "session revoked: account disabled or password reset");
            connection->send_and_close(
                error_message("session_revoked", std::string(accounts::messages::session_revoked)));
        }
    }
}

// The order counts: _stopping goes first, so that presence_loop judges nobody for connections
// ending now; then no new ones are taken, as they would keep _live from emptying; then those
// already there are told to finish.
asio::awaitable<void> PartyBook::wind_down(std::function<void()> stop_taking) {
    _stopping = true;
    stop_taking();
    for (auto& [id, connection] : _live) connection->finish();
    _log.line(0, "shutting down: " + std::to_string(_live.size()) + " connections closing");
    asio::steady_timer timer(_io);
    const auto deadline = std::chrono::steady_clock::now() + _options.shutdown_limit;
    // Each awaited wait leaves the thread free for the work that empties _live; the deadline
    // bounds it for connections that do not end.
    while (!_live.empty() && std::chrono::steady_clock::now() < deadline) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(use_tuple);
    }
    // The lease goes back once the wait is over, and the context stops last because this coroutine
    // and the loops run on it.
    if (_cluster) _cluster->stop();
    _io.stop();
}

}  // namespace wvl::party
