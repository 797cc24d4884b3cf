#pragma once

// The tables of the server's books on PostgreSQL, in numbered versions.
// `warvel-admin migrate` creates or upgrades them; a server only checks that
// the database holds the version it knows, since its role need not own the
// tables. (The SQLite file makes and upgrades its own tables at start.)

#include <filesystem>

#include "server/store.h"

namespace wvl::store {

inline constexpr int POSTGRESQL_SCHEMA_VERSION = 2;

// Creates the tables or brings them up to this program's version, in one
// transaction that concurrent runs wait for. Returns the version found
// before (0 for an empty database). Raises ValidationError for a database
// newer than this program.
int migrate_postgresql(Connection& db);

// Raises ValidationError unless the database holds this program's version:
// a newer one (the program is older than its books) or an older or missing
// one (`warvel-admin migrate` has not run), with a message that says which.
void check_postgresql_schema(Connection& db);

// The version the database holds; 0 when it has none of the tables.
int postgresql_schema_version(Connection& db);

// Every table of the books, parents before children.
inline constexpr const char* BOOK_TABLES[] = {"accounts",      "audit",   "login_attempts", "known_peers",
                                              "resume_tokens", "parties", "party_seats"};

}  // namespace wvl::store
