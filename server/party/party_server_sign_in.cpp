// The sign-ins: the queue for the key-derivation workers, the sign-in of a
// first line (by resume token, by password or by the room secret) and the
// tokens handed out for later connections.

#include <openssl/crypto.h>

#include <algorithm>

#include "core/validation_error.h"
#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/account_store.h"
#include "server/party/host.h"
#include "server/party/party_server_impl.h"

namespace wvl::party {

namespace {

// What the preparation worker makes of a first line.
struct PreparedSignIn {
    SignInRequest request;
    std::string refusal_code;  // set when the line is refused
    std::string refusal_message;
    // Stays false when a token was redeemed, when there is no store or no email, and when the
    // look-up throws.
    bool known = false;                              // the login has signed in from this address before
    std::optional<accounts::AccountRecord> resumed;  // signed in by a valid resume token
};

// Sizes are compared first, so CRYPTO_memcmp reads no further than either string holds. It takes
// the same time wherever the bytes differ, so the answer's delay does not tell how much of a guess
// was right.
bool same_secret(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// The account as the client sees it in `ready`. Fields are copied one by one, so a field added to
// AccountRecord reaches no client until it is named here.
Json account_json(const AccountRecord& a) {
    Json out = Json::object();
    out["id"] = a.id;
    out["email"] = a.email;
    out["enabled"] = a.enabled;
    out["auth_version"] = a.auth_version;
    out["max_sessions"] = a.max_sessions;
    return out;
}

}  // namespace

// A returned ticket holds a worker's place: the caller must hand it to derivation_done whether the
// derivation succeeds or throws, or the sign-ins behind it are not woken by it. With no ticket
// there is nothing to hand back.
asio::awaitable<std::optional<SignInQueue::Ticket>> PartyServer::Impl::derivation_slot(PeerConnection& connection,
                                                                                       const std::string& login,
                                                                                       bool known) {
    const SignInQueue::Ticket ticket = ++next_ticket;
    switch (queue.enter(ticket, login, connection.peer(), known)) {
        case SignInQueue::Entry::run: co_return ticket;
        case SignInQueue::Entry::busy: co_return std::nullopt;
        case SignInQueue::Entry::wait: break;
    }
    // Shared by the map and this coroutine: derivation_done erases the map's entry while the
    // coroutine is still suspended on the timer inside it.
    auto waiter = std::make_shared<Waiter>(Waiter{asio::steady_timer(io), connection.gone_flag()});
    waiters.emplace(ticket, waiter);
    ++stats.sign_ins_waiting;
    // One timer serves both endings: it expires when the wait is too long, and derivation_done
    // cancels it to wake the sign-in early. The wait's result is ignored, since `granted` tells
    // the two apart.
    waiter->timer.expires_after(options.sign_in_wait);
    const auto waited_from = std::chrono::steady_clock::now();
    co_await waiter->timer.async_wait(use_tuple);
    metrics.queue_wait.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - waited_from).count());
    // A grant that arrives after the timer expired but before this coroutine resumed still counts,
    // because only the flag is read. A sign-in skipped because its client left also ends here; its
    // entry is already erased, so the erase returns 0 and the gauge is not lowered twice.
    if (!waiter->granted) {
        queue.withdraw(ticket);
        if (waiters.erase(ticket) > 0) --stats.sign_ins_waiting;
        co_return std::nullopt;
    }
    co_return ticket;
}

// Frees the ticket's place and wakes whoever the queue lets in next, in rounds, since a skipped
// sign-in can free a place for another. Say 7 finishes and the queue grants 8, whose client has
// left: skipping 8 may grant 9, which goes into `more` and is woken in the next round.
void PartyServer::Impl::derivation_done(SignInQueue::Ticket ticket, std::optional<double> took) {
    std::vector<SignInQueue::Ticket> granted = took ? queue.finished(ticket, *took) : queue.skipped(ticket);
    while (!granted.empty()) {
        std::vector<SignInQueue::Ticket> more;
        for (SignInQueue::Ticket next : granted) {
            auto it = waiters.find(next);
            if (it == waiters.end()) continue;
            auto waiter = it->second;
            waiters.erase(it);
            --stats.sign_ins_waiting;
            // Cancelling only queues the waiter's resumption on this same thread, so `granted`,
            // set further down, is in place before the coroutine reads it.
            waiter->timer.cancel();
            if (waiter->gone->load()) {
                for (auto t : queue.skipped(next)) more.push_back(t);
                continue;
            }
            waiter->granted = true;
        }
        granted = std::move(more);
    }
}

asio::awaitable<void> PartyServer::Impl::sign_in_busy(PeerConnection& connection) {
    ++stats.sign_ins_busy;
    ++over_cap.busy;
    count_refusal("sign_in_queue_full");
    asio::steady_timer pause(io);
    // Counted from the accept, not from now. With a spacing of 1000 ms, a sign-in turned away 200
    // ms after its accept waits 800 ms more; one that already spent 3 s in the queue is closed at
    // once.
    pause.expires_at(connection.accepted() + options.busy_spacing);
    co_await pause.async_wait(use_tuple);
    connection.close("sign-in queue full: closed for a retry");
}

asio::awaitable<bool> PartyServer::Impl::sign_in(std::shared_ptr<PeerConnection> connection, std::string line,
                                                 AddressCaps::Admit admitted) {
    const bool vouched_only = admitted == AddressCaps::Admit::vouched_only;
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
    // A connection closing (its client gone, or the server shutting down) is
    // not seated, journalled or announced.
    if (connection->closing()) co_return false;
    if (!prepared.refusal_code.empty()) {
        refuse(*connection, prepared.refusal_code, prepared.refusal_message);
        co_return false;
    }
    if (vouched_only && !prepared.resumed && !prepared.known) {
        // Strangers fill this address's cap: only those it knows get past it.
        ++over_cap.per_address;
        ++stats.over_cap;
        count_refusal("address_cap");
        connection->close("over the address's cap: closed for a retry");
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
        const auto ticket = co_await derivation_slot(*connection, login, prepared.known);
        if (!ticket) {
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
        derivation_done(*ticket, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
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
        // The client may have gone, or the server begun to shut down, while
        // the password was checked.
        if (connection->closing()) co_return false;
        token = co_await issue_token(*account, request.client_instance_id, id);
        if (connection->closing()) co_return false;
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

    sessions.seat(id, connection);
    std::optional<PartyDetails> party;
    try {
        party = rules.enter(id, Identity{key, request.player_name}, request.party);
    } catch (const PartyError& e) {
        sessions.unseat(id);
        refuse(*connection, e.code, e.what());
        co_return false;
    }
    connection->signed_in();
    address_caps.release(connection->peer(), admitted);
    for (const auto& [older, replaced] : sessions.signed_in(id, account ? &*account : nullptr)) {
        log.line(older, "replaced by #" + std::to_string(id));
        replaced->send_and_close(Json{{"type", "replaced"}, {"message", "Sua conta entrou em outro computador."}});
    }

    Json ready = Json::object();
    ready["type"] = "ready";
    ready["protocol_version"] = PROTOCOL_VERSION;
    if (account) ready["account"] = account_json(*account);
    if (party) ready["party"] = party->to_json();
    const auto timeout = options.party.timeout_ms;
    ready["timeout_seconds"] = timeout % 1000 == 0 ? Json(timeout / 1000) : Json(static_cast<double>(timeout) / 1000.0);
    if (!token.empty()) ready["resume_token"] = token;
    // Counted and logged before the answer goes out: the connection's own
    // thread may write it at once.
    ++stats.signed_in;
    if (resumed) ++stats.resumed;
    ++(!account ? metrics.by_room_secret : resumed ? metrics.by_token : metrics.by_password);
    const std::string how = !account ? " with the room secret" : resumed ? " by resume token" : " by password";
    log.line(id, "signed in" + (account ? " as " + account->email + " (" + account->id + ")" : std::string()) + how +
                     ", player " + quoted_text(request.player_name) + ", " +
                     (party ? "party " + party->code : std::string("lobby")));
    send(*connection, ready);
    co_return true;
}

// Called on the preparation worker. An exception is logged and gives the same empty result as
// having no token, so the sign-in goes on by password.
std::optional<AccountRecord> PartyServer::Impl::resume(const SignInRequest& request) {
    if (!tokens || request.resume_token.empty()) return std::nullopt;
    try {
        return tokens->redeem(request.resume_token, request.email, request.client_instance_id);
    } catch (const std::exception& e) {
        log.line(0, std::string("resume token not checked: ") + e.what());
        return std::nullopt;
    }
}

asio::awaitable<std::string> PartyServer::Impl::issue_token(const AccountRecord& account, const std::string& instance,
                                                            SessionId id) {
    if (!tokens || !is_hex32(instance)) co_return std::string();
    try {
        // The job takes its own copies of the account and the instance id, so the pool thread does
        // not read the caller's objects.
        auto write = [tokens = tokens.get(), account, instance] { return tokens->issue(account, instance); };
        co_return co_await on_pool(pool, io.get_executor(), std::move(write));
    } catch (const std::exception& e) {
        // A failed write costs the client only its token: the empty string leaves `resume_token`
        // out of `ready`, and the sign-in still succeeds.
        ++stats.database_write_failures;
        log.line(id, std::string("resume token not issued: ") + e.what());
        co_return std::string();
    }
}

}  // namespace wvl::party
