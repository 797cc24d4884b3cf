#pragma once

// The sign-ins: the first line read and checked on the preparing worker, the
// queue for the key-derivation workers with the sign-ins waiting in it, the
// check by resume token, by password or by the room secret, and the tokens
// handed out for later connections. Kept by the book's thread; the workers
// are its own. The wait for a worker is in sign_in_slots.cpp.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/account_store.h"
#include "server/party/account_pace.h"
#include "server/party/address_caps.h"
#include "server/party/admission.h"
#include "server/party/peer_connection.h"
#include "server/party/server_log.h"
#include "server/party/server_metrics.h"
#include "server/party/server_options.h"
#include "server/party/sign_in.h"
#include "server/party/sign_in_queue.h"
#include "server/resume_tokens.h"

namespace wvl::party {

// A first line that held: who signed in, and how.
struct SignedIn {
    SignInRequest request;
    std::optional<accounts::AccountRecord> account;  // none with the room secret
    std::string key;                                 // the identity's key in the book
    std::string token;                               // issued after a password sign-in
    bool resumed = false;                            // by resume token
};

class SignIns {
public:
    // `database` writes the resume tokens and reads the accounts, beside the
    // key-derivation workers and uncounted by their queue.
    SignIns(asio::any_io_executor book, asio::thread_pool& database, const ServerOptions& options,
            std::shared_ptr<accounts::AccountStore> store, ServerStats& stats, ServerMetrics& metrics,
            Admission& admission, ServerLog& log);
    ~SignIns();

    // Checks the connection's first line. A connection admitted
    // `vouched_only` came over its address's cap and signs in only by resume
    // token or as a login known at that address. None when the sign-in does
    // not hold: the connection is then refused or closed.
    asio::awaitable<std::optional<SignedIn>> check(std::shared_ptr<PeerConnection> connection, std::string line,
                                                   AddressCaps::Admit admitted);
    // Answers the refusal and closes; `logged` false leaves the log line to the caller.
    void refuse(PeerConnection& connection, const std::string& code, const std::string& message, bool logged = true);
    // Logs the counts of refusals held back from the log a whole interval.
    void report_held() { _account_pace.report_held(); }

    // The accounts as the store has them now, read on the workers.
    using Fresh = std::map<std::string, std::optional<accounts::AccountRecord>>;
    asio::awaitable<Fresh> read_accounts(std::vector<std::string> ids);

    std::size_t waiting() const { return _queue.waiting(); }
    int running() const { return _queue.running(); }
    // Ends the workers; before the network threads drop their work.
    void stop();

private:
    // A sign-in waiting for a key-derivation worker.
    struct Waiter {
        asio::steady_timer timer;
        std::shared_ptr<const std::atomic<bool>> gone;
        bool granted = false;
    };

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
    // A client that signed in by password earlier in its run shows its token
    // instead: one lookup, no key derivation. A token that does not hold for
    // any reason falls back to the password, without a word to the client.
    std::optional<accounts::AccountRecord> resume(const SignInRequest& request);
    // A token for the client's later connections, written on the pool; without
    // an instance id to bind it to, or when the database refuses, none.
    asio::awaitable<std::string> issue_token(const accounts::AccountRecord& account, const std::string& instance,
                                             std::uint64_t id);
    // Whether the account may sign in once more now; refuses the
    // connection when not.
    bool within_account_pace(PeerConnection& connection, const accounts::AccountRecord& account,
                             const std::string& instance);

    asio::any_io_executor _book;
    asio::thread_pool& _database;
    const ServerOptions& _options;
    std::shared_ptr<accounts::AccountStore> _store;
    ServerStats& _stats;
    ServerMetrics& _metrics;
    Admission& _admission;
    ServerLog& _log;
    asio::thread_pool _pool;
    // Reads and normalises first lines and looks up known addresses, so the
    // network thread spends no time in proportion to what a client sent.
    asio::thread_pool _prep{1};
    std::unique_ptr<accounts::ResumeTokens> _tokens;
    SignInQueue _queue;
    SignInQueue::Ticket _next_ticket = 0;
    std::unordered_map<SignInQueue::Ticket, std::shared_ptr<Waiter>> _waiters;
    AccountPace _account_pace;
};

}  // namespace wvl::party
