#include "server/party/sign_ins.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/crypto.h>

#include <algorithm>

#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/login_name.h"
#include "server/party/address_key.h"
#include "server/party/host.h"
#include "server/party/on_pool.h"

namespace wvl::party {

using accounts::AccountRecord;

namespace {

// What the preparation worker makes of a first line.
struct PreparedSignIn {
    SignInRequest request;
    std::string refusal_code;  // set when the line is refused
    std::string refusal_message;
    std::string account;                             // the login as the store folds it, the sign-in queue's share
    bool known = false;                              // the login has signed in from this address before
    std::optional<accounts::AccountRecord> resumed;  // signed in by a valid resume token
};

bool same_secret(const std::string& given, const std::string& expected) {
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

}  // namespace

SignIns::SignIns(asio::any_io_executor book, asio::thread_pool& database, const ServerOptions& options,
                 std::shared_ptr<accounts::AccountStore> store, ServerStats& stats, ServerMetrics& metrics,
                 Admission& admission, ServerLog& log)
    : _book(std::move(book)),
      _database(database),
      _options(options),
      _store(std::move(store)),
      _stats(stats),
      _metrics(metrics),
      _admission(admission),
      _log(log),
      _pool(static_cast<std::size_t>(std::max(1, options.auth_workers))),
      _queue(SignInQueueSettings{options.auth_workers, options.sign_ins_per_account, options.sign_ins_per_address,
                                 std::chrono::duration<double>(options.sign_in_wait).count()}),
      _account_pace(options, log) {
    if (_store) _tokens = std::make_unique<accounts::ResumeTokens>(_store->path());
}

SignIns::~SignIns() { stop(); }

void SignIns::stop() {
    _pool.stop();
    _pool.join();
    _prep.stop();
    _prep.join();
}

void SignIns::refuse(PeerConnection& connection, const std::string& code, const std::string& message, bool logged) {
    ++_stats.refused;
    _metrics.count_refusal(code);
    if (logged) _log.line(connection.id(), "refused: " + code);
    connection.send_and_close(error_message(code, message));
}

asio::awaitable<SignIns::Fresh> SignIns::read_accounts(std::vector<std::string> ids) {
    auto read = [store = _store, ids = std::move(ids)] {
        Fresh out;
        for (const auto& account_id : ids) out[account_id] = store->get(account_id);
        return out;
    };
    co_return co_await on_pool(_database, _book, std::move(read));
}

asio::awaitable<std::optional<SignedIn>> SignIns::check(std::shared_ptr<PeerConnection> connection, std::string line,
                                                        AddressCaps::Admit admitted) {
    const bool vouched_only = admitted == AddressCaps::Admit::vouched_only;
    const std::uint64_t id = connection->id();
    // The store's limits and known addresses count an address by its key too.
    auto prepare = [this, line, store = _store, peer = address_key(connection->peer())] {
        PreparedSignIn out;
        try {
            out.request = read_sign_in(line);
        } catch (const PartyError& e) {
            out.refusal_code = e.code;
            out.refusal_message = e.what();
            return out;
        }
        // "BIA" and " bia" are one account: they share one account's share.
        out.account =
            accounts::first_code_points(accounts::fold_login(out.request.email), accounts::RateLimits::login_length);
        // The one worker of this pool is the token reader's only thread.
        if (_store) out.resumed = resume(out.request);
        if (out.resumed) return out;
        try {
            if (store && !out.request.email.empty()) out.known = store->signed_in_from(out.request.email, peer);
        } catch (const std::exception&) {
            // Without the look-up the sign-in is served as a stranger's.
        }
        return out;
    };
    PreparedSignIn prepared = co_await on_pool(_prep, _book, std::move(prepare));
    // A connection closing (its client gone, or the server shutting down) is
    // not seated, journalled or announced.
    if (connection->closing()) co_return std::nullopt;
    if (!prepared.refusal_code.empty()) {
        refuse(*connection, prepared.refusal_code, prepared.refusal_message);
        co_return std::nullopt;
    }
    if (vouched_only && !prepared.resumed && !prepared.known) {
        // Strangers fill this address's cap: only those it knows get past it.
        _admission.refused_stranger();
        connection->close("over the address's cap: closed for a retry");
        co_return std::nullopt;
    }
    const SignInRequest& request = prepared.request;

    std::optional<AccountRecord> account;
    std::string key;
    std::string token;
    const std::string& login = request.email;
    const bool resumed = prepared.resumed.has_value();
    if (resumed) {
        account = prepared.resumed;
        if (!within_account_pace(*connection, *account, request.client_instance_id)) co_return std::nullopt;
        key = "account:" + account->id;
    } else if (_store) {
        // Only the password's key derivation waits in the queue; a resume
        // token needs none and was checked with the line.
        // The wait for a worker and the derivation are bounded by the queue,
        // not by the first line's deadline, which has run until now.
        connection->hold_deadline(true);
        const auto ticket = co_await derivation_slot(*connection, prepared.account, prepared.known);
        if (!ticket) {
            if (!connection->closed()) co_await sign_in_busy(*connection);
            co_return std::nullopt;
        }
        const auto started = std::chrono::steady_clock::now();
        std::exception_ptr failure;
        // A sign-in that ran no key derivation (its client had left, or the
        // store refused it first) leaves the queue's expected wait alone.
        bool derived = false;
        try {
            auto check = [store = _store, login, password = request.password, peer = address_key(connection->peer()),
                          gone = connection->gone_flag()]() -> std::optional<AccountRecord> {
                // After a mass reconnect the queue can outlast a client's
                // patience: skip the derivation for one that has left.
                if (gone->load()) return std::nullopt;
                static thread_local const bool lowered = (lower_thread_priority(), true);
                (void)lowered;
                return store->authenticate(login, password, peer);
            };
            account = co_await on_pool(_pool, _book, std::move(check));
            derived = account.has_value();
        } catch (const accounts::AccountError& e) {
            derived = e.code != "rate_limited";
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        // The worker's slot is held until the token is written too (on the
        // database thread), so the queue's wait counts that write.
        auto release = [&] {
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            derivation_done(*ticket, derived ? std::optional<double>(took) : std::nullopt);
        };
        if (failure) {
            release();
            try {
                std::rethrow_exception(failure);
            } catch (const accounts::AccountError& e) {
                if (!connection->closed()) refuse(*connection, e.code, e.what());
            } catch (const std::exception& e) {
                _log.line(id, std::string("account store failed: ") + e.what());
                if (!connection->closed())
                    refuse(*connection, "server_error", "O servidor não conseguiu verificar a conta. Tente de novo.");
            }
            co_return std::nullopt;
        }
        // The client may have gone, or the server begun to shut down, while
        // the password was checked.
        if (!account || connection->closing() ||
            !within_account_pace(*connection, *account, request.client_instance_id)) {
            release();
            co_return std::nullopt;
        }
        token = co_await issue_token(*account, request.client_instance_id, id);
        release();
        if (connection->closing()) co_return std::nullopt;
        key = "account:" + account->id;
    } else {
        if (!same_secret(request.secret, _options.room_secret)) {
            refuse(*connection, "invalid_credentials", "Senha da sala incorreta.");
            co_return std::nullopt;
        }
        const std::string& instance = request.client_instance_id;
        key = is_hex32(instance) ? "instance:" + instance : "connection:" + std::to_string(id);
    }
    connection->hold_deadline(false);

    co_return SignedIn{request, std::move(account), std::move(key), std::move(token), resumed};
}

bool SignIns::within_account_pace(PeerConnection& connection, const AccountRecord& account,
                                  const std::string& instance) {
    if (_account_pace.admit(account, instance, connection.id())) return true;
    // The pace logs its refusals itself, one line per account and interval.
    refuse(connection, "rate_limited", std::string(accounts::messages::rate_limited), false);
    return false;
}

std::optional<AccountRecord> SignIns::resume(const SignInRequest& request) {
    if (!_tokens || request.resume_token.empty()) return std::nullopt;
    try {
        return _tokens->redeem(request.resume_token, request.email, request.client_instance_id);
    } catch (const std::exception& e) {
        _log.line(0, std::string("resume token not checked: ") + e.what());
        return std::nullopt;
    }
}

asio::awaitable<std::string> SignIns::issue_token(const AccountRecord& account, const std::string& instance,
                                                  std::uint64_t id) {
    if (!_tokens || !is_hex32(instance)) co_return std::string();
    try {
        auto write = [tokens = _tokens.get(), account, instance] { return tokens->issue(account, instance); };
        co_return co_await on_pool(_database, _book, std::move(write));
    } catch (const std::exception& e) {
        ++_stats.database_write_failures;
        _log.line(id, std::string("resume token not issued: ") + e.what());
        co_return std::string();
    }
}

}  // namespace wvl::party
