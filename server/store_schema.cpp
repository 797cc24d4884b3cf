#include "server/store_schema.h"

#include "core/validation_error.h"

namespace wvl::store {

namespace {

// Version 1: the tables the SQLite file has, with whole numbers as BIGINT,
// the audit's row number from a sequence, and the party tables holding to
// five seats of one member each in the database itself, whichever server
// writes them.
constexpr const char* VERSION_1 = R"sql(
CREATE TABLE accounts (
    id TEXT PRIMARY KEY,
    email TEXT UNIQUE NOT NULL,
    password_hash TEXT NOT NULL,
    enabled BIGINT NOT NULL DEFAULT 1,
    auth_version BIGINT NOT NULL DEFAULT 1,
    created_at BIGINT NOT NULL,
    max_sessions BIGINT NOT NULL DEFAULT 1
);
CREATE TABLE audit (
    id BIGSERIAL PRIMARY KEY,
    account_id TEXT NOT NULL,
    action TEXT NOT NULL,
    created_at BIGINT NOT NULL
);
CREATE TABLE login_attempts (
    bucket TEXT PRIMARY KEY,
    window_start BIGINT NOT NULL,
    count BIGINT NOT NULL
);
CREATE INDEX login_attempts_by_window ON login_attempts (window_start);
CREATE TABLE known_peers (
    account_id TEXT NOT NULL,
    peer TEXT NOT NULL,
    last_success BIGINT NOT NULL,
    PRIMARY KEY (account_id, peer)
);
CREATE TABLE resume_tokens (
    selector TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL,
    account_id TEXT NOT NULL,
    client_instance_id TEXT NOT NULL,
    auth_version BIGINT NOT NULL,
    expires_at BIGINT NOT NULL
);
CREATE INDEX resume_tokens_by_account ON resume_tokens (account_id);
CREATE TABLE parties (
    id TEXT PRIMARY KEY,
    code TEXT UNIQUE NOT NULL,
    world TEXT NOT NULL,
    hunt TEXT NOT NULL,
    creator_key TEXT NOT NULL,
    request_id TEXT NOT NULL,
    empty_since BIGINT,
    made BIGSERIAL NOT NULL
);
CREATE TABLE party_seats (
    party_id TEXT NOT NULL REFERENCES parties (id) ON DELETE CASCADE,
    position BIGINT NOT NULL CHECK (position >= 0 AND position < 5),
    member_key TEXT NOT NULL,
    player_name TEXT NOT NULL,
    last_seen BIGINT NOT NULL,
    PRIMARY KEY (party_id, position),
    UNIQUE (party_id, member_key)
);
)sql";

// Version 2: what several servers sharing the books need. Each party
// change carries the party's version and is kept a while as news, so a
// node that missed a message on the bus reads it back in order; a seat
// names the node incarnation and session serving its member.
constexpr const char* VERSION_2 = R"sql(
ALTER TABLE parties ADD COLUMN version BIGINT NOT NULL DEFAULT 0;
CREATE INDEX parties_by_request ON parties (creator_key, request_id);
CREATE INDEX parties_by_empty_since ON parties (empty_since);
ALTER TABLE party_seats ADD COLUMN holder TEXT;
ALTER TABLE party_seats ADD COLUMN session BIGINT;
ALTER TABLE party_seats ADD COLUMN state TEXT NOT NULL DEFAULT 'offline'
    CHECK (state IN ('online', 'quiet', 'offline'));
ALTER TABLE party_seats ADD COLUMN lagging BIGINT NOT NULL DEFAULT 0;
ALTER TABLE party_seats ADD COLUMN since_ms BIGINT NOT NULL DEFAULT 0;
ALTER TABLE party_seats ADD COLUMN quiet_until_ms BIGINT;
CREATE INDEX party_seats_by_holder ON party_seats (holder);
CREATE INDEX party_seats_by_state ON party_seats (state, since_ms);
CREATE TABLE party_news (
    party_id TEXT NOT NULL,
    version BIGINT NOT NULL,
    about TEXT NOT NULL,
    news TEXT NOT NULL,
    party TEXT NOT NULL,
    created_ms BIGINT NOT NULL,
    PRIMARY KEY (party_id, version)
);
CREATE INDEX party_news_by_time ON party_news (created_ms);
)sql";

// Each entry takes the database from the version before it to its own.
constexpr const char* STEPS[] = {VERSION_1, VERSION_2};
static_assert(std::size(STEPS) == POSTGRESQL_SCHEMA_VERSION);

std::string newer_message(int found) {
    return "O banco PostgreSQL está na versão " + std::to_string(found) + " do esquema, mais nova que a " +
           std::to_string(POSTGRESQL_SCHEMA_VERSION) + " que este programa conhece: atualize o Warvel.";
}

}  // namespace

int postgresql_schema_version(Connection& db) {
    if (db.query("SELECT to_regclass('warvel_schema') IS NOT NULL").text(0, 0) != "t") return 0;
    const Rows rows = db.query("SELECT version FROM warvel_schema");
    return rows.empty() ? 0 : static_cast<int>(rows.integer(0, 0));
}

int migrate_postgresql(Connection& db) {
    Transaction tx(db);
    // Two migrations at once: the second waits and then finds nothing to do.
    db.run("SELECT pg_advisory_xact_lock(7346519)");
    db.script("CREATE TABLE IF NOT EXISTS warvel_schema (version INTEGER NOT NULL)");
    const int found = postgresql_schema_version(db);
    if (found > POSTGRESQL_SCHEMA_VERSION) throw ValidationError(newer_message(found));
    for (int step = found; step < POSTGRESQL_SCHEMA_VERSION; ++step) db.script(STEPS[step]);
    db.run("DELETE FROM warvel_schema");
    db.run("INSERT INTO warvel_schema (version) VALUES ($1)", {POSTGRESQL_SCHEMA_VERSION});
    tx.commit();
    return found;
}

void check_postgresql_schema(Connection& db) {
    const int found = postgresql_schema_version(db);
    if (found > POSTGRESQL_SCHEMA_VERSION) throw ValidationError(newer_message(found));
    if (found < POSTGRESQL_SCHEMA_VERSION)
        throw ValidationError("O banco PostgreSQL " +
                              std::string(found == 0 ? "não tem as tabelas" : "tem um esquema antigo") +
                              " do Warvel: rode warvel-admin --database ... migrate antes de iniciar o servidor.");
}

}  // namespace wvl::store
