/*
 * Keeps accounts, their audit trail and the sign-in counters in SQLite. The constructor brings the
 * tables up to date; after that an object holds just the path, the clock and a dummy hash, so
 * shared state lives in the file. A sign-in reads the account row, picks its rate-limit buckets,
 * counts the attempt, checks the password and the account's access, and then settles the counters.
 * Disabling, enabling and password resets raise auth_version and drop resume tokens in one
 * transaction, and check_access turns away callers that present an older version.
 */
#include "server/account_store.h"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "core/platform/system.h"
#include "core/text.h"
#include "server/login_name.h"
#include "server/password.h"
#include "server/sqlite.h"

namespace wvl::accounts {
namespace {

using sqlite::Database;
using sqlite::Transaction;

// Runs at each construction, and IF NOT EXISTS leaves existing tables as they are. A column added
// here therefore also needs a step in migrate, or older files will lack it.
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

// record_from reads these by position, so the order must match the fields of AccountRecord.
// authenticate appends password_hash, which makes it column 5.
constexpr std::string_view RECORD_COLUMNS = "id, email, enabled, auth_version, max_sessions";

using sqlite::Durability;

// Every operation gets a connection of its own. Account changes wait for the
// disk; sign-in counters only need to stay consistent, which keeps the
// rate-limit writes from adding disk waits to every sign-in.
std::unique_ptr<Database> connect(const std::filesystem::path& path, Durability durability = Durability::full) {
    return sqlite::open_store(path, durability);
}

AccountRecord record_from(const sqlite::Statement& row) {
    return {row.text(0), row.text(1), row.integer(2), row.integer(3), row.integer(4)};
}

// The column name becomes part of the SQL text, since SQLite binds values but not identifiers;
// pass a literal from the code, never input. Both columns used here, id and email, are unique, so
// one step is enough.
std::optional<AccountRecord> select_one(Database& db, std::string_view column, std::string_view value) {
    auto stmt =
        db.prepare("SELECT " + std::string(RECORD_COLUMNS) + " FROM accounts WHERE " + std::string(column) + " = ?");
    stmt.bind(1, value);
    if (!stmt.step()) return std::nullopt;
    return record_from(stmt);
}

// Looks up the normalized form because create stores that form. An unknown login throws not_found,
// so callers get a record or no return at all.
AccountRecord find_in(Database& db, std::string_view login) {
    auto found = select_one(db, "email", normalize_email(login));
    if (!found) throw account_error("not_found", messages::not_found);
    return *found;
}

// Writes through the caller's connection, so the entry belongs to the caller's open transaction
// and is committed together with the change it records.
void add_audit(Database& db, const std::string& account_id, std::string_view action, std::int64_t now) {
    db.prepare("INSERT INTO audit (account_id, action, created_at) VALUES (?, ?, ?)")
        .bind(1, account_id)
        .bind(2, action)
        .bind(3, now)
        .run();
}

// A disabled account or a new password ends every way back in without it.
void end_resume_tokens(Database& db, const std::string& account_id) {
    db.prepare("DELETE FROM resume_tokens WHERE account_id = ?").bind(1, account_id).run();
}

void migrate(Database& db) {
    // Immediate takes the write lock before the columns are read. Otherwise two processes opening
    // the same old file could both find max_sessions missing, and the second ALTER would fail on a
    // duplicate column.
    Transaction tx(db, Transaction::Kind::immediate);
    db.exec(SCHEMA);
    db.exec(KNOWN_PEERS);
    bool has_max_sessions = false;
    // table_info yields one row per column of the table, with the column's name at index 1.
    auto columns = db.prepare("PRAGMA table_info(accounts)");
    while (columns.step())
        if (columns.text(1) == "max_sessions") has_max_sessions = true;
    // SQLite adds a NOT NULL column only with a non-null default; existing accounts get 1 from it.
    if (!has_max_sessions) db.exec("ALTER TABLE accounts ADD COLUMN max_sessions INTEGER NOT NULL DEFAULT 1");
    tx.commit();
}

}  // namespace

AccountStore::AccountStore(std::filesystem::path path, Clock clock) : _path(std::move(path)), _clock(std::move(clock)) {
    // An empty clock means the system's. A supplied one drives the rate-limit windows, the
    // known-address age and the stored timestamps alike.
    if (!_clock) {
        _clock = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
    if (_path.has_parent_path()) platform::create_private_directories(_path.parent_path());
    migrate(*connect(_path));
    // Unknown logins are checked against it, so that they cost what a known
    // one does; a random key serves as well as a derived one and is free.
    _dummy_hash = unmatchable_hash();
}

// The cast drops the fraction: a clock reading of 1000.9 becomes 1000.
std::int64_t AccountStore::now() const { return static_cast<std::int64_t>(_clock()); }

AccountRecord AccountStore::create(std::string_view login, std::string_view password, bool allow_test_password,
                                   bool shared_test_account) const {
    const std::string email = normalize_email(login);
    // Derived before the connection opens, so the slow work holds no database lock.
    const std::string hash = password_hash(password, std::nullopt, allow_test_password);
    const std::string id = uuid4_text();
    auto db = connect(_path);
    const std::int64_t created_at = now();
    Transaction tx(*db, Transaction::Kind::deferred);
    try {
        // enabled and auth_version are left to their default of 1. max_sessions is 0 for a shared
        // test account and 1 for any other.
        db->prepare("INSERT INTO accounts (id, email, password_hash, created_at, max_sessions) VALUES (?, ?, ?, ?, ?)")
            .bind(1, id)
            .bind(2, email)
            .bind(3, hash)
            .bind(4, created_at)
            .bind(5, std::int64_t{shared_test_account ? 0 : 1})
            .run();
    } catch (const sqlite::SqliteError& e) {
        // The table's constraint decides about duplicates, not a lookup beforehand, so two
        // simultaneous sign-ups for one login cannot both succeed.
        if (e.code() == SQLITE_CONSTRAINT_UNIQUE || e.code() == SQLITE_CONSTRAINT_PRIMARYKEY)
            throw account_error("email_exists", messages::email_exists);
        throw;
    }
    add_audit(*db, id, allow_test_password ? "created_test_password" : "created", created_at);
    if (shared_test_account) add_audit(*db, id, "shared_test_account", created_at);
    tx.commit();
    // Read back from the table so the record carries the column defaults too.
    return *select_one(*db, "id", id);
}

// An unknown id gives nullopt, whereas find throws for an unknown login.
std::optional<AccountRecord> AccountStore::get(std::string_view id) const {
    return select_one(*connect(_path), "id", id);
}

AccountRecord AccountStore::find(std::string_view login) const { return find_in(*connect(_path), login); }

// Built once per sign-in by authenticate, then passed to count_attempt and clear_attempts so that
// both work on the same keys.
struct AccountStore::Buckets {
    // Each bucket with its limit; the address's bucket gives its place back
    // on success, the others are cleared.
    std::vector<std::pair<std::string, int>> counted;
    // Stays empty for a known address; it then equals no bucket, and the single counted one is
    // deleted on success.
    std::string refunded;
};

namespace {

// Used by both signed_in_from and authenticate, so they agree on the name. The cut bounds the size
// of the stored bucket keys.
std::string login_key(std::string_view login) { return first_code_points(fold_login(login), RateLimits::login_length); }

std::string peer_key(std::string_view peer) { return first_code_points(peer, RateLimits::peer_length); }

// Addresses are stored by account id, so the join finds the account by name first; an unknown name
// gives no row. The age limit is 30 * 86400 = 2592000 seconds, and a sign-in exactly that old
// still counts.
bool known_in(Database& db, const std::string& name, const std::string& peer, std::int64_t now) {
    auto stmt = db.prepare(
        "SELECT 1 FROM known_peers k JOIN accounts a ON a.id = k.account_id "
        "WHERE a.email = ? AND k.peer = ? AND k.last_success >= ?");
    stmt.bind(1, name).bind(2, peer).bind(3, now - RateLimits::known_peer_days * 86400);
    return stmt.step();
}

}  // namespace

bool AccountStore::signed_in_from(std::string_view login, std::string_view peer) const {
    return known_in(*connect(_path), login_key(login), peer_key(peer), now());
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
        // The block closes this connection before the attempt is counted and the key is derived.
        auto db = connect(_path);
        auto stmt =
            db->prepare("SELECT " + std::string(RECORD_COLUMNS) + ", password_hash FROM accounts WHERE email = ?");
        stmt.bind(1, name);
        if (stmt.step()) {
            account = record_from(stmt);
            stored_hash = stmt.text(5);
        }
        known = account && known_in(*db, name, address, now());
    }
    Buckets buckets;
    // For "ana" from "local", a known address counts in "known:ana\nlocal" alone, with limit 8. An
    // unknown one counts in "email:ana" with limit 8 and "ip:local" with limit 40.
    if (known) {
        buckets.counted = {{"known:" + name + "\n" + address, RateLimits::per_known_peer}};
    } else {
        buckets.counted = {{"email:" + name, RateLimits::per_login}, {"ip:" + address, RateLimits::per_peer}};
        buckets.refunded = "ip:" + address;
    }
    // Comes before the derivation, so a full bucket refuses even the right password without that
    // cost.
    count_attempt(buckets);

    // Unknown logins, and rows whose hash can never match, are checked
    // against the dummy hash: every case costs one full derivation, so timing
    // tells nothing about which accounts exist.
    const bool usable = account && is_current_hash(stored_hash);
    const bool matches = password_matches(password, usable ? stored_hash : _dummy_hash);
    // One answer covers an unknown login, an unusable hash and a wrong password. The attempt stays
    // counted.
    if (!usable || !matches) throw account_error("invalid_credentials", messages::invalid_credentials);
    // Comes after the password check, so only someone with the password learns that the account is
    // disabled. Throwing here also skips clear_attempts: the attempt stays counted and the address
    // is not recorded.
    check_access(account);

    clear_attempts(buckets, account->id, address);
    return *account;
}

void AccountStore::count_attempt(const Buckets& buckets) const {
    auto db = connect(_path, Durability::normal);
    const std::int64_t at = now();
    // Reading and counting in one immediate transaction: two simultaneous
    // attempts cannot both take the last free place of a bucket.
    Transaction tx(*db, Transaction::Kind::immediate);
    // The window starts at a bucket's first attempt and later ones do not move it. A bucket
    // started at 1000 still counts at 1900 and is dropped from 1901 on.
    db->prepare("DELETE FROM login_attempts WHERE window_start < ?").bind(1, at - RateLimits::window_seconds).run();
    // All buckets are checked before one is raised, so a refused attempt adds to none of them.
    // With limit 8, the eighth attempt reads 7 and passes; the ninth reads 8 and is refused. A
    // missing row means no attempts yet.
    for (const auto& [bucket, limit] : buckets.counted) {
        auto stmt = db->prepare("SELECT count FROM login_attempts WHERE bucket = ?");
        stmt.bind(1, bucket);
        if (stmt.step() && stmt.integer(0) >= limit) throw account_error("rate_limited", messages::rate_limited);
    }
    for (const auto& [bucket, limit] : buckets.counted) {
        // On conflict only the count changes; window_start keeps the time of the first attempt.
        db->prepare(
              "INSERT INTO login_attempts (bucket, window_start, count) VALUES (?, ?, 1) "
              "ON CONFLICT(bucket) DO UPDATE SET count = count + 1")
            .bind(1, bucket)
            .bind(2, at)
            .run();
    }
    tx.commit();
}

void AccountStore::clear_attempts(const Buckets& buckets, const std::string& account_id,
                                  const std::string& peer) const {
    auto db = connect(_path, Durability::normal);
    Transaction tx(*db, Transaction::Kind::deferred);
    for (const auto& [bucket, limit] : buckets.counted) {
        // Five earlier failures plus this success make 6, which goes back to 5. The row may have
        // expired during the derivation, in which case the update changes nothing.
        if (bucket == buckets.refunded)
            db->prepare("UPDATE login_attempts SET count = MAX(count - 1, 0) WHERE bucket = ?").bind(1, bucket).run();
        else db->prepare("DELETE FROM login_attempts WHERE bucket = ?").bind(1, bucket).run();
    }
    // From here on known_in finds this address for the account; each further success restarts its
    // 30 days.
    db->prepare(
          "INSERT INTO known_peers (account_id, peer, last_success) VALUES (?, ?, ?) "
          "ON CONFLICT(account_id, peer) DO UPDATE SET last_success = excluded.last_success")
        .bind(1, account_id)
        .bind(2, peer)
        .bind(3, now())
        .run();
    tx.commit();
}

// A missing account is reported like a disabled one. The version is compared only when given: a
// caller holding 1 after a reset raised it to 2 gets session_revoked.
void AccountStore::check_access(const std::optional<AccountRecord>& account, std::optional<std::int64_t> auth_version) {
    if (!account || account->enabled == 0) throw account_error("account_disabled", messages::account_disabled);
    if (auth_version && *auth_version != account->auth_version)
        throw account_error("session_revoked", messages::session_revoked);
}

void AccountStore::set_enabled(std::string_view login, bool enabled) const {
    auto db = connect(_path);
    const AccountRecord account = find_in(*db, login);
    const std::int64_t at = now();
    Transaction tx(*db, Transaction::Kind::deferred);
    // The version rises on enabling too. Going from 1 to 2 when disabled and 3 when enabled again,
    // it never returns to a value an old session holds.
    db->prepare("UPDATE accounts SET enabled = ?, auth_version = auth_version + 1 WHERE id = ?")
        .bind(1, std::int64_t{enabled ? 1 : 0})
        .bind(2, account.id)
        .run();
    add_audit(*db, account.id, enabled ? "enabled" : "disabled", at);
    end_resume_tokens(*db, account.id);
    tx.commit();
}

void AccountStore::reset_password(std::string_view login, std::string_view password) const {
    auto db = connect(_path);
    const AccountRecord account = find_in(*db, login);
    // Derived before the transaction starts, so the write lock is not held meanwhile. An unknown
    // login has already thrown by then.
    const std::string hash = password_hash(password);
    const std::int64_t at = now();
    Transaction tx(*db, Transaction::Kind::deferred);
    db->prepare("UPDATE accounts SET password_hash = ?, auth_version = auth_version + 1 WHERE id = ?")
        .bind(1, hash)
        .bind(2, account.id)
        .run();
    add_audit(*db, account.id, "password_reset", at);
    end_resume_tokens(*db, account.id);
    tx.commit();
}

void AccountStore::backup(const std::filesystem::path& destination) const {
    auto source = connect(_path);
    // A missing folder is reported by SQLite itself, as for the store.
    std::error_code ec;
    // A bare file name has an empty parent, which stands for the current directory. With ec, a
    // failed query counts as no directory instead of throwing.
    if (std::filesystem::is_directory(destination.parent_path().empty() ? "." : destination.parent_path(), ec))
        sqlite::make_private_files(destination);
    Database target(destination);
    source->backup_to(target);
}

}  // namespace wvl::accounts
