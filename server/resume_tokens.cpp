#include "server/resume_tokens.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <chrono>

#include "core/text.h"
#include "server/login_name.h"
#include "server/password.h"
#include "server/store.h"

namespace wvl::accounts {

namespace {

// Must equal the length url_safe_token returns, or redeem would refuse every token.
constexpr std::size_t TOKEN_LENGTH = 43;

std::string sha256_hex(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The row is found by the first half of the hash; the whole hash is then
// compared in constant time, so lookup timing tells nothing about the rest.
std::string selector_of(const std::string& hash) { return hash.substr(0, 32); }

bool well_formed(std::string_view token) {
    if (token.size() != TOKEN_LENGTH) return false;
    for (char c : token)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

ResumeTokens::ResumeTokens(std::filesystem::path path, Clock clock)
    : _path(std::move(path)), _clock(std::move(clock)), _source(store::open_source(_path)) {
    if (!_clock) {
        _clock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

// Defined here because the header only declares sqlite::Database, and deleting _reader needs the
// complete type.
ResumeTokens::~ResumeTokens() = default;

std::int64_t ResumeTokens::now() const { return static_cast<std::int64_t>(_clock()); }

std::string ResumeTokens::issue(const AccountRecord& account, std::string_view instance_id) const {
    std::string token = url_safe_token();
    const std::string hash = sha256_hex(token);
    const std::int64_t at = now();
    auto db = _source->connect();
    store::Transaction tx(*db, true);
    // Two servers issuing for one account wait for each other here, so an
    // instance keeps one token (SQLite's write lock does the same).
    if (db->backend() == store::Backend::postgresql)
        db->run("SELECT 1 FROM accounts WHERE id = $1 FOR UPDATE", {account.id});
    // One live token per account and client instance; expired ones go too.
    db->run("DELETE FROM resume_tokens WHERE expires_at <= $1 OR (account_id = $2 AND client_instance_id = $3)",
            {at, account.id, instance_id});
    db->run(
        "INSERT INTO resume_tokens (selector, token_hash, account_id, client_instance_id, auth_version, expires_at) "
        "VALUES ($1, $2, $3, $4, $5, $6)",
        {selector_of(hash), hash, account.id, instance_id, account.auth_version, at + lifetime_seconds});
    tx.commit();
    return token;
}

std::optional<AccountRecord> ResumeTokens::redeem(std::string_view token, std::string_view login,
                                                  std::string_view instance_id) {
    if (!well_formed(token) || instance_id.empty()) return std::nullopt;
    const std::string hash = sha256_hex(token);
    std::shared_ptr<store::Connection> db;
    if (_source->backend() == store::Backend::sqlite) {
        if (!_reader) _reader = _source->connect();
        db = _reader;
    } else {
        db = _source->connect();
    }
    const auto row = db->query(
        "SELECT t.token_hash, t.client_instance_id, t.auth_version, t.expires_at, "
        "a.id, a.email, a.enabled, a.auth_version, a.max_sessions "
        "FROM resume_tokens t JOIN accounts a ON a.id = t.account_id WHERE t.selector = $1",
        {selector_of(hash)});
    if (row.empty()) return std::nullopt;
    const std::string stored = row.text(0, 0);
    if (stored.size() != hash.size() || CRYPTO_memcmp(stored.data(), hash.data(), hash.size()) != 0)
        return std::nullopt;
    AccountRecord account{row.text(0, 4), row.text(0, 5), row.integer(0, 6), row.integer(0, 7), row.integer(0, 8)};
    if (row.text(0, 1) != instance_id || row.integer(0, 3) <= now()) return std::nullopt;
    if (account.enabled == 0 || account.auth_version != row.integer(0, 2)) return std::nullopt;
    // The token stands for one login: a client signing in as someone else
    // proves that with its password.
    if (fold_login(login) != account.email) return std::nullopt;
    return account;
}

}  // namespace wvl::accounts
