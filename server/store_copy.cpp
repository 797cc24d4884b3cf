/*
 * Copies one SQLite file's tables into an empty PostgreSQL database, holding a read transaction on
 * the file and a write transaction on the target. The target's tables are created or upgraded
 * beforehand in migrate_postgresql's own transaction, so they remain even when the copy itself is
 * rolled back. One constant list drives two passes: the first locks and checks each target table,
 * the second reads, inserts and counts. An exception before the commit destroys the open
 * Transaction, which undoes the inserted rows.
 */
#include "server/store_copy.h"

#include "core/validation_error.h"
#include "server/account_store.h"
#include "server/store.h"
#include "server/store_schema.h"

namespace wvl::store {

namespace {

// `count` must equal the number of names in `columns`: it sets both the placeholders and the cells
// read per row. `order` goes into ORDER BY as it stands.
struct Table {
    const char* name;
    const char* columns;
    int count;
    const char* order;
};

// The columns both backends share, parents before children; each table's
// rows in the order they were made.
constexpr Table TABLES[] = {
    {"accounts", "id, email, password_hash, enabled, auth_version, created_at, max_sessions", 7, "rowid"},
    {"audit", "id, account_id, action, created_at", 4, "id"},
    {"login_attempts", "bucket, window_start, count", 3, "rowid"},
    {"known_peers", "account_id, peer, last_success", 3, "rowid"},
    {"resume_tokens", "selector, token_hash, account_id, client_instance_id, auth_version, expires_at", 6, "rowid"},
    {"parties", "id, code, world, hunt, creator_key, request_id, empty_since", 7, "rowid"},
    {"party_seats", "party_id, position, member_key, player_name, last_seen", 5, "party_id, position"},
};
// Compares lengths only; names and their order have to be kept in step by hand.
static_assert(std::size(TABLES) == std::size(BOOK_TABLES));

// A table name cannot be a bound value, so it is pasted in: pass only names from TABLES.
std::int64_t count_of(Connection& db, const std::string& table) {
    return db.query("SELECT count(*) FROM " + table).integer(0, 0);
}

bool has_table(Connection& sqlite, const std::string& table) {
    return !sqlite.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", {table}).empty();
}

}  // namespace

CopyCounts copy_books(const std::filesystem::path& file, const std::filesystem::path& target) {
    if (backend_of(file) != Backend::sqlite || backend_of(target) != Backend::postgresql)
        throw ValidationError("copy leva um arquivo SQLite (--from) para um banco PostgreSQL (--to postgresql://...).");
    // Checked before AccountStore opens the path, since opening a missing file could start an
    // empty store there.
    if (!std::filesystem::exists(file)) throw ValidationError("Banco de dados não encontrado: " + file.string());
    // The file's own upgrade first, so an older file has every column.
    const accounts::AccountStore upgraded(file, {});

    auto from = open_source(file)->connect();
    auto to = open_source(target)->connect();
    migrate_postgresql(*to);

    // Begun only after migrate_postgresql, which opens and commits a transaction on this same
    // connection.
    Transaction read(*from);
    Transaction write(*to);
    for (const Table& table : TABLES) {
        // Another writer filling the target meanwhile waits until we are done.
        to->run(std::string("LOCK TABLE ") + table.name + " IN EXCLUSIVE MODE");
        // Counting after the lock leaves no gap for another writer between this check and the
        // inserts.
        if (count_of(*to, table.name) != 0)
            throw ValidationError(std::string("O banco de destino já tem dados (tabela ") + table.name +
                                  "): copy só escreve num banco vazio.");
    }
    CopyCounts counts;
    for (const Table& table : TABLES) {
        std::int64_t copied = 0;
        // A table the file lacks counts as 0 rows, and the target must then hold 0 too.
        if (has_table(*from, table.name)) {
            const Rows rows = from->query(std::string("SELECT ") + table.columns + " FROM " + table.name +
                                          " ORDER BY " + table.order);
            std::string insert = std::string("INSERT INTO ") + table.name + " (" + table.columns + ") VALUES (";
            // For audit, with count 4, this appends "$1, $2, $3, $4".
            for (int c = 0; c < table.count; ++c) insert += (c ? ", $" : "$") + std::to_string(c + 1);
            insert += ")";
            for (std::size_t r = 0; r < rows.size(); ++r) {
                std::vector<Value> values;
                values.reserve(static_cast<std::size_t>(table.count));
                // Numbers travel as text and PostgreSQL converts them to the column's type; NULL
                // stays NULL instead of becoming an empty string.
                for (int c = 0; c < table.count; ++c)
                    values.emplace_back(rows.is_null(r, c) ? Value(std::nullopt) : Value(rows.text(r, c)));
                try {
                    // Sent with run, not defer, so a refusal is raised at this row and the message
                    // names the right table.
                    to->run(insert, values);
                } catch (const std::exception& e) {
                    throw ValidationError(std::string("PostgreSQL recusou uma linha da tabela ") + table.name +
                                          "; nada foi copiado: " + e.what());
                }
            }
            copied = static_cast<std::int64_t>(rows.size());
            if (count_of(*from, table.name) != copied) throw ValidationError("o arquivo mudou durante a cópia");
        }
        if (count_of(*to, table.name) != copied)
            throw ValidationError(std::string("Contagem diferente na tabela ") + table.name + "; nada foi copiado.");
        counts.emplace_back(table.name, copied);
    }
    // New audit rows continue after the copied ones.
    to->run("SELECT setval(pg_get_serial_sequence('audit', 'id'), COALESCE(MAX(id), 0) + 1, false) FROM audit");
    write.commit();
    read.commit();
    return counts;
}

}  // namespace wvl::store
