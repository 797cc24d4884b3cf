/*
 * Keeps accounts, their audit trail and sign-in counters in SQL tables, with the same account
 * statements serving SQLite and PostgreSQL. Methods take a connection from one shared source, and
 * those that alter an account write the change and its audit row in one transaction. A sign-in
 * runs in a fixed order: read the row, count the attempt, derive the key, check access, then clear
 * the counters. Counting commits before the password is tested, so a failed attempt stays counted.
 * Changing the password or the enabled flag also raises auth_version and deletes the account's
 * resume tokens.
 */
#include "server/account_store.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core/platform/system.h"
#include "core/text.h"
#include "core/validation_error.h"
#include "server/login_name.h"
#include "server/password.h"
#include "server/sqlite.h"
#include "server/store.h"
#include "server/store_schema.h"

namespace wvl::accounts {
namespace {

using store::Backend;
using store::Connection;
using store::Durability;
using store::Transaction;
// Run on each open of an SQLite store, so every statement must do nothing when its table or index
// exists. A column added here does not reach an accounts table that is already there:
// migrate_sqlite has to add it as well, as it does for max_sessions.
constexpr const char* SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id TEXT PRIMARY KEY,
    email TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    enabled INTEGER NOT NULL DEFAULT 1,
    auth_version INTEGER NOT NULL DEFAULT 1,
    created_at INTEGER NOT NULL,
    max_sessions INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE IF NOT EXISTS audit (
    id INTEGER PRIMARY KEY,
    account_id TEXT NOT NULL,
    action TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS login_attempts (
    bucket TEXT PRIMARY KEY,
    window_start INTEGER NOT NULL,
    count INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS resume_tokens (
    selector TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL,
    account_id TEXT NOT NULL,
    client_instance_id TEXT NOT NULL,
    auth_version INTEGER NOT NULL,
    expires_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS resume_tokens_by_account ON resume_tokens (account_id);
)sql";

// Where each account last signed in with its password, for the rate limits.
constexpr const char* KNOWN_PEERS = R"sql(
CREATE TABLE IF NOT EXISTS known_peers (
    account_id TEXT NOT NULL,
    peer TEXT NOT NULL,
    last_success INTEGER NOT NULL,
    PRIMARY KEY (account_id, peer)
);
)sql";

// Read by position: record_from expects exactly this order, and authenticate appends password_hash
// and reads it as column 5. A column added here moves that index.
constexpr std::string_view RECORD_COLUMNS = "id, email, enabled, auth_version, max_sessions";

// Does not test that the row exists; callers check for an empty result first.
AccountRecord record_from(const store::Rows& rows, std::size_t row = 0) {
    return {rows.text(row, 0), rows.text(row, 1), rows.integer(row, 2), rows.integer(row, 3), rows.integer(row, 4)};
}

// `column` is one of two fixed names, never outside text.
std::optional<AccountRecord> select_one(Connection& db, std::string_view column, std::string_view value) {
    const auto rows = db.query(
        "SELECT " + std::string(RECORD_COLUMNS) + " FROM accounts WHERE " + std::string(column) + " = $1", {value});
    // Both id and email are unique in the table, so there is at most one row.
    if (rows.empty()) return std::nullopt;
    return record_from(rows);
}

// Throws not_found rather than returning nothing, so set_enabled and reset_password stop before
// they open a transaction.
AccountRecord find_in(Connection& db, std::string_view login) {
    auto found = select_one(db, "email", normalize_email(login));
    if (!found) throw account_error("not_found", messages::not_found);
    return *found;
}

// Opens no transaction itself. Called inside the caller's, so that the change and its trace are
// committed together or not at all.
void add_audit(Connection& db, const std::string& account_id, std::string_view action, std::int64_t now) {
    db.run("INSERT INTO audit (account_id, action, created_at) VALUES ($1, $2, $3)", {account_id, action, now});
}

// A disabled account or a new password ends every way back in without it.
void end_resume_tokens(Connection& db, const std::string& account_id) {
    db.run("DELETE FROM resume_tokens WHERE account_id = $1", {account_id});
}

// The write lock is taken at the start, so looking for the column and adding it are one step.
// Otherwise two processes opening the same old file could both find it missing, and the second
// ALTER would fail.
void migrate_sqlite(Connection& db) {
    Transaction tx(db, true);
    db.script(SCHEMA);
    db.script(KNOWN_PEERS);
    bool has_max_sessions = false;
    const auto columns = db.query("PRAGMA table_info(accounts)");
    // Each row of table_info describes one column, with its name at index 1. A table just made by
    // SCHEMA has max_sessions already and skips the ALTER.
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns.text(i, 1) == "max_sessions") has_max_sessions = true;
    // SQLite accepts a new NOT NULL column only with a non-null default; existing accounts get 1
    // from it.
    if (!has_max_sessions) db.script("ALTER TABLE accounts ADD COLUMN max_sessions INTEGER NOT NULL DEFAULT 1");
    tx.commit();
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path path, Clock clock) : _path(std::move(path)), _clock(std::move(clock)) {
    if (!_clock) {
        _clock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    _source = store::open_source(_path);
    if (_source->backend() == Backend::sqlite) {
        // Must come before the first connection: SQLite creates a missing file but not its
        // folders. A bare file name has no parent and skips this.
        if (_path.has_parent_path()) platform::create_private_directories(_path.parent_path());
        migrate_sqlite(*_source->connect());
    } else {
        store::check_postgresql_schema(*_source->connect());
    }
    // Unknown logins are checked against it, so that they cost what a known
    // one does; a random key serves as well as a derived one and is free.
    _dummy_hash = unmatchable_hash();
}

std::int64_t AccountStore::now() const { return static_cast<std::int64_t>(_clock()); }

// Does not look for the email first: the UNIQUE constraint decides, so of two simultaneous calls
// for one address only one succeeds. The slow hashing is done before a connection is taken.
AccountRecord AccountStore::create(std::string_view login, std::string_view password, bool allow_test_password,
                                   bool shared_test_account) const {
    const std::string email = normalize_email(login);
    const std::string hash = password_hash(password, std::nullopt, allow_test_password);
    const std::string id = uuid4_text();
    auto db = _source->connect();
    const std::int64_t created_at = now();
    Transaction tx(*db);
    try {
        // max_sessions is 0 for a shared test account and 1 for any other. The columns left out,
        // enabled and auth_version, take their default of 1.
        db->run("INSERT INTO accounts (id, email, password_hash, created_at, max_sessions) VALUES ($1, $2, $3, $4, $5)",
                {id, email, hash, created_at, shared_test_account ? 0 : 1});
    } catch (const std::exception& e) {
        if (store::is_unique_violation(e)) throw account_error("email_exists", messages::email_exists);
        throw;
    }
    add_audit(*db, id, allow_test_password ? "created_test_password" : "created", created_at);
    if (shared_test_account) add_audit(*db, id, "shared_test_account", created_at);
    tx.commit();
    // Read back so that the record carries the defaults the INSERT left to the database.
    return *select_one(*db, "id", id);
}

// An unknown id gives an empty result, while find throws not_found for an unknown login.
std::optional<AccountRecord> AccountStore::get(std::string_view id) const {
    return select_one(*_source->connect(), "id", id);
}

AccountRecord AccountStore::find(std::string_view login) const { return find_in(*_source->connect(), login); }

// One sign-in's counting plan. authenticate fills it once and hands the same object to
// count_attempt and clear_attempts, so both work on the same rows.
struct AccountStore::Buckets {
    // Each bucket with its limit; the address's bucket gives its place back
    // on success, the others are cleared.
    std::vector<std::pair<std::string, int>> counted;
    // Empty for a known address. Bucket names start with a prefix and so never equal it, which
    // means success deletes the bucket instead of lowering it.
    std::string refunded;
};

namespace {

// Cut after folding, so the limit applies to the form that is stored. authenticate compares this
// key with accounts.email, which create wrote through normalize_email: both must fold a valid
// address alike.
std::string login_key(std::string_view login) { return first_code_points(fold_login(login), RateLimits::login_length); }

// The same cut form goes into bucket names and known_peers; a row written with another form would
// not be found again.
std::string peer_key(std::string_view peer) { return first_code_points(peer, RateLimits::peer_length); }

// The join makes an unknown login simply not known. Thirty days are 2592000 seconds: at time
// 3000000, a last_success of 408000 still counts and 407999 does not.
bool known_in(Connection& db, const std::string& name, const std::string& peer, std::int64_t now) {
    return !db.query(
                  "SELECT 1 FROM known_peers k JOIN accounts a ON a.id = k.account_id "
                  "WHERE a.email = $1 AND k.peer = $2 AND k.last_success >= $3",
                  {name, peer, now - RateLimits::known_peer_days * 86400})
                .empty();
}

}  // namespace

bool AccountStore::signed_in_from(std::string_view login, std::string_view peer) const {
    return known_in(*_source->connect(), login_key(login), peer_key(peer), now());
}

AccountRecord AccountStore::authenticate(std::string_view login, std::string_view password,
                                         std::string_view peer) const {
    // The login is only trimmed and folded here: an ill-formed name still
    // costs a derivation and counts against its bucket, like any unknown one.
    const std::string name = login_key(login);
    const std::string address = peer_key(peer);

    std::string stored_hash;
    std::optional<AccountRecord> account;
    bool known = false;
    {
        // The block lets go of this connection before the attempt is counted on another one and
        // before the slow key derivation.
        auto db = _source->connect();
        const auto rows = db->query(
            "SELECT " + std::string(RECORD_COLUMNS) + ", password_hash FROM accounts WHERE email = $1", {name});
        if (!rows.empty()) {
            account = record_from(rows);
            stored_hash = rows.text(0, 5);
        }
        known = account && known_in(*db, name, address, now());
    }
    Buckets buckets;
    // For login user1 at peer p1, a known peer uses one bucket joining both names, with limit 8.
    // Otherwise email:user1 (limit 8) and ip:p1 (limit 40) both count, and only ip:p1 is lowered
    // on success instead of deleted.
    if (known) {
        buckets.counted = {{"known:" + name + "\n" + address, RateLimits::per_known_peer}};
    } else {
        buckets.counted = {{"email:" + name, RateLimits::per_login}, {"ip:" + address, RateLimits::per_peer}};
        buckets.refunded = "ip:" + address;
    }
    count_attempt(buckets);

    // Unknown logins, and rows whose hash can never match, are checked
    // against the dummy hash: every case costs one full derivation, so timing
    // tells nothing about which accounts exist.
    const bool usable = account && is_current_hash(stored_hash);
    const bool matches = password_matches(password, usable ? stored_hash : _dummy_hash);
    // One error for both cases, so the caller cannot tell an unknown login from a wrong password.
    // Even a match with the dummy hash is refused, because usable is false.
    if (!usable || !matches) throw account_error("invalid_credentials", messages::invalid_credentials);
    // Checked after the password, so only someone who knows it learns that the account is
    // disabled. That attempt stays counted, since clear_attempts is not reached.
    check_access(account);

    clear_attempts(buckets, account->id, address);
    return *account;
}

// Throws rate_limited when a bucket is full and then raises no count. With limit 8, the eighth
// attempt finds 7 and passes, the ninth finds 8 and is refused. A window started at 1000 still
// counts at 1900 and is deleted at 1901.
void AccountStore::count_attempt(const Buckets& buckets) const {
    auto db = _source->connect(Durability::normal);
    const bool shared = db->backend() == Backend::postgresql;
    const std::int64_t at = now();
    const std::int64_t expired = at - RateLimits::window_seconds;
    // Reading and counting in one transaction that holds the buckets: two
    // simultaneous attempts cannot both take the last free place. SQLite
    // takes its one write lock at once; PostgreSQL locks the buckets' rows
    // (FOR UPDATE), always in the same order so two attempts never deadlock.
    // A bucket not there yet is safe unlocked: both attempts see 0, the
    // upsert counts both, and no limit is below 2.
    Transaction tx(*db, true, Durability::normal);
    auto counted = buckets.counted;
    std::sort(counted.begin(), counted.end());
    if (shared) {
        // The attempt's own buckets are cleared by name first, waiting for their locks. The sweep
        // below skips locked rows and could leave an expired count in place to refuse this
        // attempt.
        for (const auto& [bucket, limit] : counted)
            db->run("DELETE FROM login_attempts WHERE bucket = $1 AND window_start < $2", {bucket, expired});
        // Everyone else's stale buckets, without waiting for rows in use.
        db->run(
            "DELETE FROM login_attempts WHERE bucket IN (SELECT bucket FROM login_attempts "
            "WHERE window_start < $1 FOR UPDATE SKIP LOCKED)",
            {expired});
    } else {
        db->run("DELETE FROM login_attempts WHERE window_start < $1", {expired});
    }
    // All limits are tested before any count is raised, so a refusal by the second bucket does not
    // charge the first.
    for (const auto& [bucket, limit] : counted) {
        const auto rows =
            db->query(std::string("SELECT count FROM login_attempts WHERE bucket = $1") + (shared ? " FOR UPDATE" : ""),
                      {bucket});
        if (!rows.empty() && rows.integer(0, 0) >= limit) throw account_error("rate_limited", messages::rate_limited);
    }
    // On conflict window_start is left alone: the window runs from its first attempt, and later
    // ones do not prolong it.
    for (const auto& [bucket, limit] : counted) {
        db->run(
            "INSERT INTO login_attempts (bucket, window_start, count) VALUES ($1, $2, 1) "
            "ON CONFLICT (bucket) DO UPDATE SET count = login_attempts.count + 1",
            {bucket, at});
    }
    tx.commit();
}

void AccountStore::clear_attempts(const Buckets& buckets, const std::string& account_id,
                                  const std::string& peer) const {
    auto db = _source->connect(Durability::normal);
    Transaction tx(*db, false, Durability::normal);
    auto counted = buckets.counted;
    // The same order as in count_attempt, so the two methods lock shared rows in one sequence.
    std::sort(counted.begin(), counted.end());
    for (const auto& [bucket, limit] : counted) {
        // Gives back only this attempt's place, so 5 becomes 4 and other failures from the address
        // remain. If the row has expired and been swept meanwhile, nothing is updated.
        if (bucket == buckets.refunded)
            db->run("UPDATE login_attempts SET count = CASE WHEN count > 0 THEN count - 1 ELSE 0 END WHERE bucket = $1",
                    {bucket});
        else db->run("DELETE FROM login_attempts WHERE bucket = $1", {bucket});
    }
    // From now on this address counts in the account's own bucket; each further success restarts
    // the thirty days.
    db->run(
        "INSERT INTO known_peers (account_id, peer, last_success) VALUES ($1, $2, $3) "
        "ON CONFLICT (account_id, peer) DO UPDATE SET last_success = excluded.last_success",
        {account_id, peer, now()});
    tx.commit();
}

// A missing account is reported as disabled. Without auth_version only the enabled flag is tested;
// with it, a session opened at version 3 is revoked once the account is at 4.
void AccountStore::check_access(const std::optional<AccountRecord>& account, std::optional<std::int64_t> auth_version) {
    if (!account || account->enabled == 0) throw account_error("account_disabled", messages::account_disabled);
    if (auth_version && *auth_version != account->auth_version)
        throw account_error("session_revoked", messages::session_revoked);
}

void AccountStore::set_enabled(std::string_view login, bool enabled) const {
    auto db = _source->connect();
    const AccountRecord account = find_in(*db, login);
    const std::int64_t at = now();
    Transaction tx(*db);
    // The version rises on enabling too, and when the flag does not change. Adding in SQL rather
    // than from the record read above keeps simultaneous changes from losing a step.
    db->run("UPDATE accounts SET enabled = $1, auth_version = auth_version + 1 WHERE id = $2",
            {enabled ? 1 : 0, account.id});
    add_audit(*db, account.id, enabled ? "enabled" : "disabled", at);
    end_resume_tokens(*db, account.id);
    tx.commit();
}

// The login is looked up before hashing, so an unknown one costs no derivation. The enabled flag
// is not touched: a disabled account stays disabled with its new password.
void AccountStore::reset_password(std::string_view login, std::string_view password) const {
    auto db = _source->connect();
    const AccountRecord account = find_in(*db, login);
    const std::string hash = password_hash(password);
    const std::int64_t at = now();
    Transaction tx(*db);
    db->run("UPDATE accounts SET password_hash = $1, auth_version = auth_version + 1 WHERE id = $2",
            {hash, account.id});
    add_audit(*db, account.id, "password_reset", at);
    end_resume_tokens(*db, account.id);
    tx.commit();
}

void AccountStore::backup(const std::filesystem::path& destination) const {
    if (_source->backend() == Backend::postgresql)
        throw ValidationError(
            "Cópias de um banco PostgreSQL são feitas pelo próprio PostgreSQL: pg_dump --format=custom "
            "--file " +
            destination.string() + " \"" + store::describe(_path) + "\"");
    auto source = sqlite::open_store(_path, sqlite::Durability::full);
    // A missing folder is reported by SQLite itself, as for the store.
    std::error_code ec;
    // An empty parent means the current directory. With ec a failed lookup gives false instead of
    // throwing, which leaves the report to the open below.
    if (std::filesystem::is_directory(destination.parent_path().empty() ? "." : destination.parent_path(), ec))
        sqlite::make_private_files(destination);
    sqlite::Database target(destination);
    source->backup_to(target);
}

}  // namespace wvl::accounts
