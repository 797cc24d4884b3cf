/*
 * Runs one administration command against the account books and reports it as a line of JSON and
 * an exit code. Arguments are first parsed into a Command, without opening a database, and then
 * executed. Execution either returns the text to print or throws, so a failed command writes
 * nothing to the normal output. Messages go to the error stream, and the exit code separates a
 * malformed command line from an operation that was refused.
 */
#include "server/tools/admin_cli.h"

#include <filesystem>
#include <istream>
#include <optional>
#include <ostream>

#include "core/json_writer.h"
#include "core/secret_input.h"
#include "core/validation_error.h"
#include "server/account_store.h"
#include "server/login_name.h"
#include "server/pg.h"
#include "server/sqlite.h"
#include "server/store.h"
#include "server/store_copy.h"
#include "server/store_schema.h"

namespace wvl::admin {
namespace {

using accounts::AccountRecord;
using accounts::AccountStore;

constexpr const char* USAGE =
    "Uso: warvel-admin (--db CAMINHO | --database postgresql://... | --database SERVIÇO) COMANDO\n"
    "  create LOGIN [--test-password] [--shared-test-account]\n"
    "  enable LOGIN\n"
    "  disable LOGIN\n"
    "  reset-password LOGIN\n"
    "  backup DESTINO\n"
    "  migrate                      (PostgreSQL: cria ou atualiza as tabelas)\n"
    "     warvel-admin copy --from CAMINHO --to postgresql://...\n"
    "A senha é lida da entrada padrão (uma linha) ou digitada sem eco, nunca da linha de comando.\n"
    "A senha do PostgreSQL vem do arquivo de senhas (~/.pgpass) ou do de serviços.\n";

// `db` holds whichever of --db, --database or --to was given, as a file path or a PostgreSQL
// location; backend_of tells them apart later.
struct Command {
    std::filesystem::path db;
    std::string name;
    std::string operand;
    std::filesystem::path from;  // copy's SQLite file
    bool test_password = false;
    bool shared_test_account = false;
};

// Returns nullopt when the words do not form a command, which makes the caller print the usage
// text. A ValidationError from postgresql_location passes through instead, so its own message is
// shown.
std::optional<Command> parse(const std::vector<std::string>& args) {
    Command command;
    std::vector<std::string> words;
    bool have_db = false;
    bool have_from = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A repeated option or one without a value fails this test and falls to the "--" branch
        // below, which rejects the whole line: "--db a --db b" gives nullopt.
        if ((arg == "--db" || arg == "--to") && i + 1 < args.size() && !have_db) {
            command.db = std::filesystem::u8path(args[++i]);
            // Always read as a PostgreSQL target, so a bare word after --to is a service name, not
            // a file.
            if (arg == "--to") command.db = store::postgresql_location(command.db.string());
            have_db = true;
        } else if (arg == "--database" && i + 1 < args.size() && !have_db) {
            command.db = store::postgresql_location(args[++i]);
            have_db = true;
        } else if (arg == "--from" && i + 1 < args.size() && !have_from) {
            command.from = std::filesystem::u8path(args[++i]);
            have_from = true;
        } else if (arg == "--test-password") {
            command.test_password = true;
        } else if (arg == "--shared-test-account") {
            command.shared_test_account = true;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            words.push_back(arg);
        }
    }
    if (!have_db || words.empty()) return std::nullopt;
    command.name = words[0];
    const bool bare = command.name == "migrate" || command.name == "copy";
    // "migrate" and "copy" stand alone; the others take exactly one operand, so "enable ana"
    // passes while "enable" and "enable ana rui" do not.
    if (words.size() != (bare ? 1u : 2u)) return std::nullopt;
    if (!bare) command.operand = words[1];
    const bool known = bare || command.name == "create" || command.name == "enable" || command.name == "disable" ||
                       command.name == "reset-password" || command.name == "backup";
    const bool flags = command.test_password || command.shared_test_account;
    // The last test works both ways: copy needs --from, and every other command refuses it. The
    // password and shared-account flags belong to create alone.
    if (!known || (flags && command.name != "create") || (have_from != (command.name == "copy"))) return std::nullopt;
    return command;
}

// Fields are picked by hand, so a field added to AccountRecord is not printed until it is listed
// here.
std::string record_line(const AccountRecord& account) {
    Json json;
    json["id"] = account.id;
    json["email"] = account.email;
    json["enabled"] = account.enabled;
    json["auth_version"] = account.auth_version;
    json["max_sessions"] = account.max_sessions;
    return json.dump();
}

// The order matters: migrate and copy return before any AccountStore is opened on `db`, and the
// file and login are checked before a password is read.
std::string execute(const Command& command, std::istream& in, std::ostream& err, bool interactive) {
    const bool shared = store::backend_of(command.db) == store::Backend::postgresql;
    if (command.name == "migrate") {
        if (!shared) throw ValidationError("migrate é para PostgreSQL; o arquivo SQLite se atualiza sozinho.");
        // The connection is a temporary that lives until the end of this statement, long enough
        // for the whole migration.
        const int found = store::migrate_postgresql(*store::open_source(command.db)->connect());
        Json json;
        json["schema_before"] = found;
        // A new database reports schema_before 0 and schema 2; one already up to date reports 2
        // for both.
        json["schema"] = store::POSTGRESQL_SCHEMA_VERSION;
        return json.dump();
    }
    if (command.name == "copy") {
        Json json = Json::object();
        for (const auto& [table, rows] : store::copy_books(command.from, command.db)) json[table] = rows;
        return json.dump();
    }
    // Only create may start a new database: a mistyped path must not turn
    // into an empty store, least of all one that a backup copies over a good file.
    if (!shared && command.name != "create" && !std::filesystem::exists(command.db))
        throw ValidationError("Banco de dados não encontrado: " + command.db.string());
    if (command.name == "backup") {
        AccountStore(command.db).backup(std::filesystem::u8path(command.operand));
        Json json;
        json["backup"] = command.operand;
        // The operand is raw command-line text and may not be valid UTF-8. Replacing bad bytes
        // keeps dump from throwing after the backup has already been made.
        return json.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // A bad login is reported before anyone is asked for a password.
    accounts::normalize_email(command.operand);
    // For create on SQLite this may start the file, so it comes after the login check.
    const AccountStore store(command.db);
    if (command.name == "create") {
        // If no line could be read, create receives an empty password.
        const std::string password = read_secret_line(in, err, interactive).value_or("");
        return record_line(store.create(command.operand, password, command.test_password, command.shared_test_account));
    }
    if (command.name == "reset-password") {
        // The result is unused: a lookup that fails does so here, before the password is asked
        // for.
        store.find(command.operand);
        store.reset_password(command.operand, read_secret_line(in, err, interactive).value_or(""));
    } else {
        // Only enable and disable reach this branch, so anything but "enable" disables. A new
        // command accepted by parse needs its own branch above, or it would disable the account.
        store.set_enabled(command.operand, command.name == "enable");
    }
    // Read again after the change, so the printed record shows what is now stored.
    return record_line(store.find(command.operand));
}

}  // namespace

int run_admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              bool interactive) {
    std::optional<Command> command;
    try {
        command = parse(args);
    } catch (const ValidationError& e) {
        // Counts as a usage error, since the arguments were at fault and no operation was started.
        err << e.what() << '\n';
        return usage;
    }
    if (!command) {
        err << USAGE;
        return usage;
    }
    try {
        // Flushed at once so the result is out before success is returned.
        out << execute(*command, in, err, interactive) << '\n' << std::flush;
        return ok;
    } catch (const ValidationError& e) {
        err << e.what() << '\n';
    } catch (const sqlite::SqliteError& e) {
        err << "Erro no banco de dados: " << e.what() << '\n';
    } catch (const pg::PgError& e) {
        err << "Erro no banco de dados: " << e.what() << '\n';
    } catch (const std::exception& e) {
        // The general handler must stay last, or it would catch the specific errors above and lose
        // their wording. Each handler falls through to the same refused code.
        err << "Erro: " << e.what() << '\n';
    }
    return refused;
}

}  // namespace wvl::admin
