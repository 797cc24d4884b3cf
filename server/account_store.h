#pragma once

// The party server's account database: accounts with salted password hashes,
// an audit trail and sign-in attempt counters, in one SQLite file or one
// PostgreSQL database (store.h) that several store objects, threads,
// processes and servers may share.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/account_error.h"

namespace wvl::store {
class Source;
}

namespace wvl::accounts {

// The public form of an account row; the password hash never leaves the store.
struct AccountRecord {
    std::string id;
    std::string email;
    std::int64_t enabled = 1;
    std::int64_t auth_version = 1;
    std::int64_t max_sessions = 1;
    bool operator==(const AccountRecord&) const = default;
};

// Seconds since the Unix epoch; the store truncates it to whole seconds.
using Clock = std::function<double()>;

// Sign-in limits, each counted over `window_seconds`:
// - An address where an account signed in with its password within
//   `known_peer_days` is that account's own: its attempts from there count
//   in a bucket of their own (`per_known_peer` for that login and address)
//   and nothing strangers do, to the login or to the address, refuses them.
// - Everyone else counts against the login (`per_login` attempts; a success
//   clears them) and against the address (`per_peer`; a success gives its
//   place back, so only failures stay counted). A full bucket is refused
//   before the password is checked.
// So twenty wrong passwords for a login from elsewhere, or forty failures
// from a shared address, never keep an account from the addresses it uses.
struct RateLimits {
    static constexpr int per_login = 8;
    static constexpr int per_peer = 40;
    static constexpr int per_known_peer = 8;
    static constexpr std::int64_t window_seconds = 900;
    static constexpr std::int64_t known_peer_days = 30;
    static constexpr std::size_t login_length = 254;
    static constexpr std::size_t peer_length = 128;
};

class AccountStore {
public:
    // Creates the database and its tables when missing, adds columns that an
    // older file lacks, and prepares the dummy hash used for unknown logins.
    // A PostgreSQL location (store.h) is only checked for the schema version
    // this program knows: `warvel-admin migrate` makes and upgrades it.
    explicit AccountStore(std::filesystem::path path, Clock clock = {});

    AccountRecord create(std::string_view login, std::string_view password, bool allow_test_password = false,
                         bool shared_test_account = false) const;
    std::optional<AccountRecord> get(std::string_view id) const;
    AccountRecord find(std::string_view login) const;
    // Counts the attempt against the login name and the peer, then checks the
    // password with one full key derivation whether or not the login exists.
    // A sign-in from an address the account has used (see RateLimits) is
    // counted apart from strangers' attempts.
    AccountRecord authenticate(std::string_view login, std::string_view password,
                               std::string_view peer = "local") const;
    // True when the login signed in with its password from `peer` within
    // RateLimits::known_peer_days. Folds the login; no key derivation.
    bool signed_in_from(std::string_view login, std::string_view peer) const;
    static void check_access(const std::optional<AccountRecord>& account,
                             std::optional<std::int64_t> auth_version = std::nullopt);
    void set_enabled(std::string_view login, bool enabled) const;
    void reset_password(std::string_view login, std::string_view password) const;
    // Copies the whole database into `destination`, replacing its content.
    // The destination's directory must exist. On PostgreSQL it raises
    // ValidationError with the pg_dump command to use instead.
    void backup(const std::filesystem::path& destination) const;

    const std::filesystem::path& path() const { return _path; }

private:
    std::int64_t now() const;
    struct Buckets;
    void count_attempt(const Buckets& buckets) const;
    void clear_attempts(const Buckets& buckets, const std::string& account_id, const std::string& peer) const;

    std::filesystem::path _path;
    Clock _clock;
    std::string _dummy_hash;
    std::shared_ptr<store::Source> _source;
};

}  // namespace wvl::accounts
