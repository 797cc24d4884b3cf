// Moving a community: warvel-admin copy from a file today's server wrote,
// with every table filled, and warvel-admin's other commands on PostgreSQL.
#include <gtest/gtest.h>

#include <sstream>

#include "core/json_writer.h"
#include "server/party/party_database.h"
#include "server/resume_tokens.h"
#include "server/store_schema.h"
#include "server/tools/admin_cli.h"
#include "tests/server/books/books_fixture.h"

namespace wvl::accounts {
namespace {

using test::PASSWORD;
using test::query;
using Strings = std::vector<std::string>;

const std::string COPIED_INSTANCE = "0123456789abcdef0123456789abcdef";

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome admin(const Strings& args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out, err;
    const int code = admin::run_admin(args, in, out, err, false);
    return {code, out.str(), err.str()};
}

// Every table's rows in one order, the same text on both backends.
Strings everything(const std::filesystem::path& at) {
    const std::pair<const char*, const char*> tables[] = {
        {"accounts", "id, email, password_hash, enabled, auth_version, created_at, max_sessions"},
        {"audit", "id, account_id, action, created_at"},
        {"login_attempts", "bucket, window_start, count"},
        {"known_peers", "account_id, peer, last_success"},
        {"resume_tokens", "selector, token_hash, account_id, client_instance_id, auth_version, expires_at"},
        {"parties", "id, code, world, hunt, creator_key, request_id, coalesce(empty_since, -1)"},
        {"party_seats", "party_id, position, member_key, player_name, last_seen"}};
    Strings out;
    for (const auto& [table, columns] : tables)
        for (const auto& row : query(at, std::string("SELECT ") + columns + " FROM " + table + " ORDER BY 1, 2"))
            out.push_back(std::string(table) + ": " + row);
    return out;
}

class CopyTest : public test::StoreTest {
protected:
    CopyTest() : target(test::PostgresServer::shared().fresh_database("copia")) {}
    std::string target;
};

TEST_F(CopyTest, CopiesEveryTableOfATodaysServerFileIntoAnEmptyDatabaseOnce) {
    // What today's server and warvel-admin leave in the file.
    const AccountRecord ana = store.create("ana@exemplo.com", PASSWORD);
    store.create("teste", "123456", true, true);
    store.create("suspenso", PASSWORD);
    store.set_enabled("suspenso", false);
    store.reset_password("teste", "outra-senha-longa-1");
    EXPECT_EQ(store.authenticate("ana@exemplo.com", PASSWORD, "203.0.113.5").id, ana.id);
    EXPECT_THROW(store.authenticate("ninguem", PASSWORD, "198.51.100.1"), AccountError);
    ResumeTokens tokens(db_path, [this] { return static_cast<double>(now.load()); });
    const std::string token = tokens.issue(ana, COPIED_INSTANCE);
    party::SavedParty saved;
    saved.details = wvl::party_details(
        Json{{"id", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}, {"code", "ZZZZ2222"}, {"world", "Aurera"}, {"hunt", "Asura"}});
    saved.creator_key = "account:" + ana.id;
    saved.request_id = "pedido-1";
    saved.seats = {{"account:" + ana.id, "Ana", START}, {"instance:" + COPIED_INSTANCE, "Bia", START + 5}};
    party::SavedParty empty = saved;
    empty.details.id = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    empty.details.code = "ZZZZ3333";
    empty.seats.clear();
    empty.empty_since = START + 9;
    {
        party::PartyDatabase parties(db_path);
        parties.save(saved);
        parties.save(empty);
    }
    const Strings before = everything(db_path);
    for (const char* table : store::BOOK_TABLES)
        EXPECT_NE(query(db_path, std::string("SELECT count(*) FROM ") + table), Strings{"0"}) << table;

    const Outcome copied = admin({"copy", "--from", db_path.string(), "--to", target});
    ASSERT_EQ(copied.code, 0) << copied.err;
    const Json counts = Json::parse(copied.out);
    EXPECT_EQ(counts["accounts"], 3);
    EXPECT_EQ(counts["audit"], 6);
    EXPECT_EQ(counts["party_seats"], 2);
    EXPECT_EQ(everything(target), before);
    EXPECT_EQ(everything(db_path), before) << "the file is only read";

    // A second copy would mix two communities: refused, nothing written.
    const Outcome again = admin({"copy", "--from", db_path.string(), "--to", target});
    EXPECT_EQ(again.code, admin::refused);
    EXPECT_NE(again.err.find("copy só escreve num banco vazio"), std::string::npos) << again.err;
    EXPECT_EQ(everything(target), before);

    // The copied books serve as the file did.
    const AccountStore moved(target, [this] { return static_cast<double>(now.load()); });
    EXPECT_EQ(moved.authenticate("ana@exemplo.com", PASSWORD, "203.0.113.5"), ana);
    EXPECT_TRUE(moved.signed_in_from("ana@exemplo.com", "203.0.113.5"));
    EXPECT_EQ(ResumeTokens(target, [this] { return static_cast<double>(now.load()); })
                  .redeem(token, "ana@exemplo.com", COPIED_INSTANCE),
              ana);
    EXPECT_EQ(party::PartyDatabase(target).load(), (std::vector<party::SavedParty>{saved, empty}));
    moved.create("nova", PASSWORD);
    EXPECT_EQ(query(target, "SELECT max(id) FROM audit"), Strings{"7"}) << "new audit rows follow the copied ones";
}

TEST_F(CopyTest, AdminCommandsWorkOnPostgresqlAndBackupNamesPgDump) {
    ASSERT_EQ(admin({"--database", target, "migrate"}).code, 0);
    const Outcome created = admin({"--database", target, "create", "operador"}, PASSWORD + "\n");
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(Json::parse(created.out)["email"], "operador");
    EXPECT_EQ(Json::parse(admin({"--database", target, "disable", "operador"}).out)["enabled"], 0);
    const Outcome reset = admin({"--database", target, "reset-password", "operador"}, "nova-senha-longa-1\n");
    EXPECT_EQ(Json::parse(reset.out)["auth_version"], 3);
    const Outcome backup = admin({"--database", target, "backup", "/tmp/copia.dump"});
    EXPECT_EQ(backup.code, admin::refused);
    EXPECT_NE(backup.err.find("pg_dump --format=custom --file /tmp/copia.dump"), std::string::npos) << backup.err;
    EXPECT_EQ(query(target, "SELECT action FROM audit ORDER BY id"),
              (Strings{"created", "disabled", "password_reset"}));

    const Outcome migrated = admin({"--database", target, "migrate"});
    EXPECT_EQ(Json::parse(migrated.out)["schema_before"], store::POSTGRESQL_SCHEMA_VERSION);
    EXPECT_EQ(admin({"--db", db_path.string(), "migrate"}).code, admin::refused);
    EXPECT_EQ(admin({"--database", "postgresql://op:segredo@db/warvel", "migrate"}).code, admin::usage);
}

}  // namespace
}  // namespace wvl::accounts
