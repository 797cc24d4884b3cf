#pragma once

// The party server's state and its work on the network threads, shared by the
// two files that implement it: party_server.cpp (connections, messages and the
// server's loops) and party_server_sign_in.cpp (the sign-in queue and the
// sign-ins). No other file includes it. Its pieces live in files of their own:
// the listener, the sign-in queue, the address caps, the account sessions, the
// room (PartyRules) and each connection (PeerConnection).

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "server/party/account_sessions.h"
#include "server/party/address_caps.h"
#include "server/party/demo_crew.h"
#include "server/party/listener.h"
#include "server/party/metrics_endpoint.h"
#include "server/party/metrics_text.h"
#include "server/party/pacing.h"
#include "server/party/party_database.h"
#include "server/party/party_server.h"
#include "server/party/sign_in.h"
#include "server/party/sign_in_queue.h"
#include "server/resume_tokens.h"

namespace wvl::party {

using asio::ip::tcp;
using accounts::AccountRecord;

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
                asio::post(home,
                           [handler = std::move(handler), error = std::move(error),
                            result = std::move(result)]() mutable { std::move(handler)(error, std::move(result)); });
            });
        },
        asio::use_awaitable, std::move(work));
}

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

// A signed-in connection's paces and what it has queued at the book; kept
// by the connection's own task, so a line needs no look-up for it.
struct HeartbeatPace {
    RateGate gate;
    std::uint64_t dropped = 0;
    Millis logged_at = 0;
    // Roster requests past their own pace get no roster.
    RateGate roster_gate;
    std::uint64_t rosters_dropped = 0;
    Millis rosters_logged_at = 0;
    // Roster requests not yet answered: the book holds at most one job per
    // connection for them, however many there are.
    std::shared_ptr<std::atomic<std::uint32_t>> rosters_asked = std::make_shared<std::atomic<std::uint32_t>>(0);
    // A `leave` went to the book; the connection is in the lobby from then on.
    bool left = false;
};

// A network thread's io_context. Work pending on one thread may belong to
// another (a sign-in awaited from a connection's thread), so at the end every
// context drops its pending work while all of them still exist.
class NetworkContext : public asio::io_context {
public:
    NetworkContext() : asio::io_context(1) {}
    void drop_pending() { shutdown(); }
};

struct PartyServer::Impl {
    // The book's thread: accepting, sign-ins, parties, sessions, the loops.
    // It serves connections too, beside the other network threads.
    NetworkContext io;
    std::vector<std::unique_ptr<NetworkContext>> more_contexts;
    std::vector<NetworkContext*> contexts;  // io first, then more_contexts
    std::vector<std::thread> threads;
    // Each thread's loop lag in seconds, for the metrics page.
    std::unique_ptr<std::atomic<double>[]> lags;
    ServerOptions options;
    // The certificate new connections get; each connection keeps its own.
    std::shared_ptr<asio::ssl::context> tls;
    std::shared_ptr<accounts::AccountStore> store;
    ServerLog& log;
    asio::thread_pool pool;
    // Reads and normalises first lines and looks up known addresses, so the
    // network thread spends no time in proportion to what a client sent.
    asio::thread_pool prep{1};
    std::unique_ptr<Listener> listener;
    ServerStats stats;
    std::uint64_t next_id = 0;
    PartyRules rules;
    std::unique_ptr<PartyDatabase> saved_parties;
    std::unique_ptr<accounts::ResumeTokens> tokens;
    std::unique_ptr<DemoCrew> crew;
    // Every open connection, signed in or not, for a clean shutdown.
    std::unordered_map<SessionId, std::shared_ptr<PeerConnection>> live;
    bool stopping = false;
    AccountSessions sessions;
    LinePace news_pace;
    // Connections not yet signed in, by client address.
    AddressCaps address_caps;
    OverCap over_cap;
    std::uint64_t closed_since_trim = 0;
    // What the metrics page shows beside the stats.
    struct Metrics {
        std::map<std::string, std::uint64_t> refusals;  // by reason
        Histogram queue_wait{{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5}};
        std::uint64_t by_password = 0;
        std::uint64_t by_token = 0;
        std::uint64_t by_room_secret = 0;
    } metrics;
    std::unique_ptr<MetricsEndpoint> metrics_endpoint;
    // The sign-in queue, and the sign-ins waiting in it by ticket.
    SignInQueue queue;
    SignInQueue::Ticket next_ticket = 0;
    std::unordered_map<SignInQueue::Ticket, std::shared_ptr<Waiter>> waiters;

    Impl(ServerOptions o, std::optional<asio::ssl::context> t, std::shared_ptr<accounts::AccountStore> s, ServerLog& l);

    void restore_parties();

    void deliver(SessionId session, const Json& message);

    // One line per change of a member, not per mate told; a member whose
    // state swings faster gets one line a second with the count of the rest.
    void log_news(const PartyDetails& party, const Json& message);

    void log_held_news();

    // Heartbeats past the pace get no pong and change nothing.
    bool heartbeat_in_pace(SessionId id, HeartbeatPace& pace);
    // The same for roster requests.
    bool roster_in_pace(SessionId id, HeartbeatPace& pace);
    // Roster requests and leaves go to the book's thread, paced and bounded
    // per connection on its reading thread.
    void post_roster(const std::shared_ptr<PeerConnection>& connection, HeartbeatPace& pace);
    void post_leave(SessionId id, HeartbeatPace& pace);

    void send(PeerConnection& connection, const Json& message);
    void send_roster(PeerConnection& connection);
    // Queues what `write` appends; a connection closed by it for not reading
    // is counted and logged.
    template <class Write>
    void send_with(PeerConnection& connection, Write&& write) {
        const bool was_open = !connection.closing();
        if (!connection.send_with(std::forward<Write>(write)) && was_open) {
            ++stats.dropped_not_reading;
            log.line(connection.id(), "dropped: send queue over " + std::to_string(options.limits.send_queue_bytes) +
                                          " bytes: client not reading");
        }
    }

    // A socket the listener accepted onto `context`: admitted under the caps
    // and served there, or closed at once.
    void accepted(std::size_t thread, asio::io_context& context, tcp::socket socket);

    // The view holds until the connection's next read.
    asio::awaitable<std::optional<std::string_view>> read_line(PeerConnection& connection);

    asio::awaitable<void> serve(std::shared_ptr<PeerConnection> connection, AddressCaps::Admit admitted);
    // The book's side of a connection that ended.
    asio::awaitable<void> closed(std::shared_ptr<PeerConnection> connection, AddressCaps::Admit admitted);

    void refuse(PeerConnection& connection, const std::string& code, const std::string& message);

    // Waits for a key-derivation worker; the ticket it runs under, or none
    // when the sign-in cannot start within the queue's bound: at once when
    // its share is taken or the expected wait is longer, else when the bound
    // passes in the queue.
    asio::awaitable<std::optional<SignInQueue::Ticket>> derivation_slot(PeerConnection& connection,
                                                                        const std::string& login, bool known);

    // The worker of `ticket` is free: hands it on, skipping sign-ins whose
    // client has left. `took` is the derivation's time, none when it did not run.
    void derivation_done(SignInQueue::Ticket ticket, std::optional<double> took);

    // A sign-in the queue cannot take. Today's clients read a close before
    // any answer as a link error and try again by themselves after a short
    // pause, while any `error` answer is shown as a refusal and waits for
    // the user: so the connection is closed without an answer, no sooner
    // than busy_spacing after it was accepted, which keeps a client's
    // retries to about one a second.
    asio::awaitable<void> sign_in_busy(PeerConnection& connection);

    // On the book's thread. A connection admitted `vouched_only` came over
    // its address's cap and signs in only by resume token or as a login
    // known at that address; one that signs in gives its place back.
    asio::awaitable<bool> sign_in(std::shared_ptr<PeerConnection> connection, std::string line,
                                  AddressCaps::Admit admitted);

    // A client that signed in by password earlier in its run shows its token
    // instead: one lookup, no key derivation. A token that does not hold for
    // any reason falls back to the password, without a word to the client.
    std::optional<AccountRecord> resume(const SignInRequest& request);

    // A token for the client's later connections, written on the pool; without
    // an instance id to bind it to, or when the database refuses, none.
    asio::awaitable<std::string> issue_token(const AccountRecord& account, const std::string& instance, SessionId id);

    // A signed-in connection's line, on its own thread; what touches the book
    // is posted to the book's thread.
    void handle(const std::shared_ptr<PeerConnection>& connection, std::string_view line, HeartbeatPace& pace);

    // Takes a session out of its party and the book; whether it had signed in.
    bool forget(SessionId id);

    // Once a second: the caps' report when due, and the heap's free memory
    // back to the system after a burst of connections has gone.
    asio::awaitable<void> housekeeping_loop();

    asio::awaitable<void> presence_loop();

    asio::awaitable<void> alive_loop();

    asio::awaitable<void> wind_down();
    // Stops the other network threads and waits for them.
    void stop_threads();

    // Ends sessions whose account was disabled or whose password was reset
    // since they signed in.
    asio::awaitable<void> access_loop();

    // How late the loop runs a timer: the time a connection's line waits
    // behind the others.
    asio::awaitable<void> lag_loop(std::size_t thread);

    void count_refusal(const std::string& reason) { ++metrics.refusals[reason]; }
    std::string metrics_page();
};

}  // namespace wvl::party
