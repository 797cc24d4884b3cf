/*
 * Drives the account administration command in-process through run_admin, feeding it an argument
 * list and string streams, then checks exit codes, printed text and the rows left in the database.
 * The fixture gives each test a fresh temporary directory and a database path that does not exist
 * yet, so a create has to make it. Runs within one test share that database, so their order
 * matters: later auth_version, audit and error checks count on the commands before them. The usage
 * test skips the fixture's helper, because that helper puts a valid --db in front of whatever it
 * is given.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "server/tools/admin_cli.h"
#include "tests/server/store_fixture.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"

namespace wvl::admin {
namespace {

using test::query;
using test::TempDir;
using Strings = std::vector<std::string>;

const std::string PASSWORD = "senha-do-operador-42";

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

class AdminTest : public ::testing::Test {
protected:
    // Takes args by value so that putting --db in front leaves the caller's list alone. The
    // default empty input means a command that wants a password meets end of input at once.
    Outcome run(Strings args, const std::string& input = "") {
        args.insert(args.begin(), {"--db", db.string()});
        std::istringstream in(input);
        std::ostringstream out, err;
        const int code = run_admin(args, in, out, err, false);
        return {code, out.str(), err.str()};
    }
    TempDir dir;
    // Initialised from dir, so it must stay declared after it. The contas folder is not created
    // here, which lets a test tell whether a command made it.
    std::filesystem::path db = dir.path() / "contas" / "accounts.db";
};

TEST_F(AdminTest, CreateReadsPasswordFromInputAndPrintsPublicRecord) {
    // The login has a leading space and capitals, to be trimmed and folded. The input ends its
    // first line with CRLF and carries a second line, neither of which may make the command fail.
    const Outcome created = run({"create", " Operador@Exemplo.com", "--shared-test-account"}, PASSWORD + "\r\nresto\n");
    ASSERT_EQ(created.code, 0) << created.err;
    EXPECT_EQ(created.err, "");
    ASSERT_EQ(created.out.back(), '\n');
    EXPECT_EQ(created.out.find('\n'), created.out.size() - 1) << "one line";
    const Json record = Json::parse(created.out);
    const Strings keys = {"id", "email", "enabled", "auth_version", "max_sessions"};
    Strings seen;
    for (const auto& item : record.items()) seen.push_back(item.key());
    // Comparing ordered lists checks the order of the members and also that nothing beyond these
    // five fields, such as a password hash, is printed.
    EXPECT_EQ(seen, keys);
    EXPECT_EQ(record["email"], "operador@exemplo.com");
    // The shared flag stores 0 here.
    EXPECT_EQ(record["max_sessions"], 0);
    EXPECT_EQ(created.out.find(PASSWORD), std::string::npos);

    const Outcome disabled = run({"disable", "OPERADOR@exemplo.com"});
    EXPECT_EQ(disabled.code, 0) << disabled.err;
    EXPECT_EQ(Json::parse(disabled.out)["enabled"], 0);
    // Disabling moves the version to 2 and the password reset below moves it to 3, so these checks
    // depend on the order of the runs.
    EXPECT_EQ(Json::parse(disabled.out)["auth_version"], 2);

    const Outcome reset = run({"reset-password", "operador@exemplo.com"}, "nova-senha-do-operador\n");
    EXPECT_EQ(reset.code, 0) << reset.err;
    EXPECT_EQ(Json::parse(reset.out)["auth_version"], 3);
    EXPECT_EQ(Json::parse(run({"enable", "operador@exemplo.com"}).out)["enabled"], 1);
    // Four commands leave five rows, because create with the shared flag records two actions.
    EXPECT_EQ(query(db, "SELECT action FROM audit ORDER BY id"),
              (Strings{"created", "shared_test_account", "disabled", "password_reset", "enabled"}));

    const Outcome backup = run({"backup", (dir.path() / "copia.db").string()});
    EXPECT_EQ(backup.code, 0) << backup.err;
    EXPECT_EQ(query(dir.path() / "copia.db", "SELECT email FROM accounts"), Strings{"operador@exemplo.com"});
}

TEST_F(AdminTest, RefusalsPrintTheirMessageAndExitNonZero) {
    // Only create may start a database; elsewhere a missing file is a mistyped path.
    const auto good_backup = dir.path() / "boa-copia.db";
    // The backup target already holds a row, so the last query of this block can show that a
    // refused backup did not overwrite it.
    test::execute(good_backup, "CREATE TABLE accounts (email); INSERT INTO accounts VALUES ('guardado');");
    for (const Strings& args : std::vector<Strings>{{"enable", "operador"}, {"backup", good_backup.string()}}) {
        const Outcome no_database = run(args);
        EXPECT_EQ(no_database.code, 1);
        EXPECT_EQ(no_database.err, "Banco de dados não encontrado: " + db.string() + "\n");
    }
    // Checks the parent folder and not just the file: a refused command may not leave an empty
    // directory either.
    EXPECT_FALSE(std::filesystem::exists(db.parent_path()));
    EXPECT_EQ(query(good_backup, "SELECT email FROM accounts"), Strings{"guardado"});

    const Outcome no_input = run({"create", "operador"});
    EXPECT_EQ(no_input.code, 1);
    EXPECT_EQ(no_input.err, "Use uma senha entre 12 e 128 caracteres.\n");

    // The flag lowers the minimum from 12 to 6 characters, and the five typed here fall one short
    // of it.
    const Outcome short_password = run({"create", "operador", "--test-password"}, "12345\n");
    EXPECT_EQ(short_password.code, 1);
    EXPECT_EQ(short_password.out, "");
    EXPECT_EQ(short_password.err, "Use uma senha entre 6 e 128 caracteres.\n");

    // The refused creates above have already left a database behind, so enable gets past the
    // missing-file check and reports the account. Moved before them, this run would print the
    // other message.
    const Outcome missing = run({"enable", "ninguem"});
    EXPECT_EQ(missing.code, 1);
    EXPECT_EQ(missing.err, "Conta não encontrada.\n");

    // The password is long enough, which leaves the one-letter login as the only reason to refuse.
    const Outcome bad_login = run({"reset-password", "x"}, PASSWORD + "\n");
    EXPECT_EQ(bad_login.code, 1);
    EXPECT_EQ(bad_login.err,
              "Informe um e-mail ou usuário válido (3 a 40 letras, números, ponto, hífen ou sublinhado).\n");

    EXPECT_TRUE(query(db, "SELECT * FROM accounts").empty());
}

TEST(AdminUsage, MalformedCommandLinesTouchNothing) {
    TempDir dir;
    const std::string db = (dir.path() / "accounts.db").string();
    const std::vector<Strings> lines = {
        {},
        {"create", "operador"},                        // no --db
        {"--db", db},                                  // no command
        {"--db", db, "create"},                        // no login
        {"--db", db, "create", "operador", PASSWORD},  // password on the command line
        {"--db", db, "create", "operador", "--password", PASSWORD},
        {"--db", db, "enable", "operador", "--test-password"},  // flag of another command
        {"--db", db, "delete", "operador"},
        {"--db", db, "--db", db, "enable", "operador"},
    };
    for (const auto& args : lines) {
        std::istringstream in(PASSWORD + "\n");
        std::ostringstream out, err;
        // Usage errors exit with 2, apart from the 1 that a well-formed but refused command gives.
        EXPECT_EQ(run_admin(args, in, out, err, false), 2);
        EXPECT_EQ(out.str(), "");
        // Searching backwards from position 0 can match only at the start, so this is a
        // starts-with test.
        EXPECT_EQ(err.str().rfind("Uso: warvel-admin", 0), 0u);
        // Two of the lines carry the password as an argument, and the usage text must not repeat
        // it.
        EXPECT_EQ(err.str().find(PASSWORD), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(db));
}

}  // namespace
}  // namespace wvl::admin
