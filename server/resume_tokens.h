#pragma once

// Resume tokens: a client that signed in with its password gets a random
// token and shows it on its later connections of the same run, so that a
// reconnect (after a server restart above all) costs one indexed lookup
// instead of a key derivation. The database keeps only the token's SHA-256,
// so a copy of the file gives no usable token.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/account_store.h"

namespace wvl::store {
class Connection;
class Source;
}  // namespace wvl::store

namespace wvl::accounts {

class ResumeTokens {
public:
    static constexpr std::int64_t lifetime_seconds = 24 * 60 * 60;

    // The account store's location (a file or a PostgreSQL URI, store.h);
    // its tables must exist (AccountStore or warvel-admin migrate makes them).
    explicit ResumeTokens(std::filesystem::path path, Clock clock = {});
    ~ResumeTokens();
    ResumeTokens(const ResumeTokens&) = delete;
    ResumeTokens& operator=(const ResumeTokens&) = delete;

    // A new token (43 characters of URL-safe Base64) for the account as it
    // signed in from this client instance; it replaces the instance's older
    // one. Safe from any thread: it opens its own connection.
    std::string issue(const AccountRecord& account, std::string_view instance_id) const;

    // The account the token stands for when it is known, unexpired, issued to
    // this client instance and login, and the account is still enabled with
    // the auth version it had then (no disable, no password reset since).
    // Absent otherwise, whatever the reason. No key derivation. Keeps one
    // connection open: call from one thread at a time. Database failures
    // pass through.
    std::optional<AccountRecord> redeem(std::string_view token, std::string_view login, std::string_view instance_id);

private:
    std::int64_t now() const;

    std::filesystem::path _path;
    Clock _clock;
    std::shared_ptr<store::Source> _source;
    std::shared_ptr<store::Connection> _reader;  // SQLite's, kept open; PostgreSQL's come from its pool
};

}  // namespace wvl::accounts
