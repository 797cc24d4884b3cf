/*
 * Turns a command line into one operation on the account store and one line of JSON. run_admin has
 * parse check the whole shape of the command first, so execute sees only known names with exactly
 * one operand. execute returns its result as a string or throws, and run_admin alone maps the
 * outcome to streams and exit codes. Passwords are read from the input stream at the point where a
 * command needs one.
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
#include "server/sqlite.h"

namespace wvl::admin {
namespace {

using accounts::AccountRecord;
using accounts::AccountStore;

constexpr const char* USAGE =
    "Uso: warvel-admin --db CAMINHO COMANDO\n"
    "  create LOGIN [--test-password] [--shared-test-account]\n"
    "  enable LOGIN\n"
    "  disable LOGIN\n"
    "  reset-password LOGIN\n"
    "  backup DESTINO\n"
    "A senha é lida da entrada padrão (uma linha) ou digitada sem eco, nunca da linha de comando.\n";

struct Command {
    std::filesystem::path db;
    std::string name;
    // A login for the account commands, a destination path for backup.
    std::string operand;
    bool test_password = false;
    bool shared_test_account = false;
};

// Accepts options and words in any order and returns nothing for a malformed command, which the
// caller answers with the usage text.
std::optional<Command> parse(const std::vector<std::string>& args) {
    Command command;
    std::vector<std::string> words;
    bool have_db = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The argument after --db is taken as the path whatever it looks like. A second --db, or
        // one with nothing after it, falls through to the unknown-option branch and is refused.
        if (arg == "--db" && i + 1 < args.size() && !have_db) {
            command.db = std::filesystem::u8path(args[++i]);
            have_db = true;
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
    // Exactly a command and its operand: "--db a.db enable ana" leaves the words "enable" and
    // "ana", while a third word is refused.
    if (!have_db || words.size() != 2) return std::nullopt;
    command.name = words[0];
    command.operand = words[1];
    const bool known = command.name == "create" || command.name == "enable" || command.name == "disable" ||
                       command.name == "reset-password" || command.name == "backup";
    const bool flags = command.test_password || command.shared_test_account;
    // The two account flags mean something to create alone, so elsewhere they are an error and not
    // silently dropped.
    if (!known || (flags && command.name != "create")) return std::nullopt;
    return command;
}

// Fields are copied by name, so a field added to the record stays out of the output until it is
// listed here.
std::string record_line(const AccountRecord& account) {
    Json json;
    json["id"] = account.id;
    json["email"] = account.email;
    json["enabled"] = account.enabled;
    json["auth_version"] = account.auth_version;
    json["max_sessions"] = account.max_sessions;
    return json.dump();
}

std::string execute(const Command& command, std::istream& in, std::ostream& err, bool interactive) {
    // Only create may start a new database: a mistyped path must not turn
    // into an empty store, least of all one that a backup copies over a good file.
    if (command.name != "create" && !std::filesystem::exists(command.db))
        throw ValidationError("Banco de dados não encontrado: " + command.db.string());
    if (command.name == "backup") {
        AccountStore(command.db).backup(std::filesystem::u8path(command.operand));
        Json json;
        json["backup"] = command.operand;
        // A path may hold bytes that are not UTF-8; they are replaced in the output, where the
        // default handler would throw after the backup was already made.
        return json.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    // A bad login is reported before anyone is asked for a password.
    accounts::normalize_email(command.operand);
    const AccountStore store(command.db);
    if (command.name == "create") {
        // When no line can be read the password becomes an empty string, and the store is left to
        // judge it.
        const std::string password = read_secret_line(in, err, interactive).value_or("");
        return record_line(store.create(command.operand, password, command.test_password, command.shared_test_account));
    }
    if (command.name == "reset-password") {
        // Called for its exception: an unknown login is reported before a password is asked for.
        store.find(command.operand);
        store.reset_password(command.operand, read_secret_line(in, err, interactive).value_or(""));
    } else {
        // Only enable and disable get this far, since parse refuses other names.
        store.set_enabled(command.operand, command.name == "enable");
    }
    // Read back from the store, so the line shows the account as it stands after the change.
    return record_line(store.find(command.operand));
}

}  // namespace

int run_admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              bool interactive) {
    const auto command = parse(args);
    if (!command) {
        err << USAGE;
        return usage;
    }
    try {
        // The result is complete before anything is printed, so a command that throws leaves `out`
        // empty.
        out << execute(*command, in, err, interactive) << '\n' << std::flush;
        return ok;
    } catch (const ValidationError& e) {
        err << e.what() << '\n';
    } catch (const sqlite::SqliteError& e) {
        err << "Erro no banco de dados: " << e.what() << '\n';
    } catch (const std::exception& e) {
        err << "Erro: " << e.what() << '\n';
    }
    return refused;
}

}  // namespace wvl::admin
