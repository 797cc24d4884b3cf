/*
 * Turns the server's argument list into a ServerCommand and picks the address to bind. Options are
 * read left to right into a struct that starts with its defaults, and rules that span several
 * options are checked once the loop has ended. Bad input leaves as a UsageError, which main
 * answers with the message, the usage text and exit code 2. main calls listen_address on the
 * parsed command, both to bind and to log.
 */
#include "server/tools/server_options.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "core/validation_error.h"
#include "server/store.h"

namespace wvl::party {

namespace {

// from_chars stops at the first character it can't use, so the end pointer must reach the end of
// the text: "80x" is refused, as are empty and overflowing values. Port 0 passes.
int read_port(const std::string& text) {
    int port = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535)
        throw UsageError("porta inválida: " + text);
    return port;
}

// A count of at least `least`, in decimal digits only.
std::size_t read_count(const std::string& option, const std::string& text, std::size_t least) {
    // With an unsigned target from_chars takes no minus sign, so "-1" is an error and can't wrap
    // to a huge count.
    std::size_t count = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count < least)
        throw UsageError(option + " precisa de um número inteiro a partir de " + std::to_string(least) + ": " + text);
    return count;
}

}  // namespace

ServerCommand parse_server_command(const std::vector<std::string>& args) {
    ServerCommand command;
    bool db_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Moves `i` onto the value, so the loop's own step then passes it. The next argument is
        // taken whatever it looks like: "--db --local" names a database "--local".
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw UsageError(arg + " precisa de um valor");
            return args[++i];
        };
        if (arg == "--db" || arg == "--database") {
            // One flag covers both spellings, so repeating the same option is refused too.
            if (db_given) throw UsageError("--db e --database: escolha um só banco");
            if (arg == "--db") {
                command.db = value();
            } else {
                // The password stays out of the command line, where `ps` shows it.
                try {
                    command.db = store::postgresql_location(value());
                } catch (const ValidationError& e) {
                    // main's handler around parsing catches UsageError alone, so other error types
                    // are converted here.
                    throw UsageError(e.what());
                }
            }
            db_given = true;
        } else if (arg == "--demo") {
            command.demo = true;
            command.local = true;
        } else if (arg == "--local") {
            command.local = true;
        } else if (arg == "--listen") {
            std::string text = value();
            auto colon = text.rfind(':');
            // "ADDR:PORT" for IPv4; a bare IPv6 address holds colons of its own.
            if (colon != std::string::npos && text.find(':') == colon) {
                command.port = read_port(text.substr(colon + 1));
                text.resize(colon);
            }
            std::error_code error;
            asio::ip::make_address(text, error);
            if (error) throw UsageError("endereço inválido: " + text);
            command.address = text;
        } else if (arg == "--update-dir") {
            command.update_dir = value();
        } else if (arg == "--update-base") {
            command.update_base = value();
        } else if (arg == "--waiting-per-address") {
            command.waiting_per_address = read_count(arg, value(), 1);
        } else if (arg == "--metrics") {
            // "PORT" alone listens on loopback: metrics are for the operator.
            const std::string& text = value();
            // Splits at the last colon, unlike --listen: "[::1]:9100" gives "[::1]" and 9100, and
            // the brackets come off before the address is parsed.
            const auto colon = text.rfind(':');
            command.metrics_address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
            command.metrics_port = read_port(colon == std::string::npos ? text : text.substr(colon + 1));
            if (command.metrics_address.starts_with('[') && command.metrics_address.ends_with(']'))
                command.metrics_address = command.metrics_address.substr(1, command.metrics_address.size() - 2);
            std::error_code error;
            asio::ip::make_address(command.metrics_address, error);
            if (error) throw UsageError("endereço inválido: " + command.metrics_address);
        } else if (arg == "--threads") {
            // Capped before the cast, so a huge count can't overflow int: 1000 becomes 256. An
            // explicit 0 is refused; one thread per core is had by leaving the option out.
            command.threads = static_cast<int>(std::min<std::size_t>(read_count(arg, value(), 1), 256));
        } else if (arg == "--restart-quiet") {
            command.restart_quiet_seconds = static_cast<int>(std::min<std::size_t>(read_count(arg, value(), 0), 3600));
        } else if (arg == "--trusted-proxy") {
            try {
                command.trusted_proxies = proxy::TrustedProxies::parse(value());
            } catch (const std::invalid_argument& e) {
                throw UsageError(std::string("--trusted-proxy: ") + e.what());
            }
        } else if (arg == "--bus") {
            command.bus = value();
        } else if (arg == "--node") {
            command.node = value();
        } else {
            throw UsageError("opção desconhecida: " + arg);
        }
    }
    // Checked after the loop so that the order of options doesn't matter.
    if (command.demo && db_given)
        throw UsageError("--demo usa o banco de contas de demonstração; retire --db ou --database");
    if (!command.bus.empty() && store::backend_of(command.db) != store::Backend::postgresql)
        throw UsageError("--bus: os nós dividem as PTs no PostgreSQL; informe --database postgresql://...");
    if (!command.node.empty() && command.bus.empty()) throw UsageError("--node só vale com --bus");
    // --demo has set `local`, so it falls under this rule as well. make_address can't throw here,
    // since --listen already parsed the same text.
    if (command.local && !command.address.empty() && !asio::ip::make_address(command.address).is_loopback())
        throw UsageError("--local escuta só em endereço local: " + command.address);
    return command;
}

std::string listen_address(const ServerCommand& command) {
    if (!command.address.empty()) return command.address;
    return command.local ? "127.0.0.1" : "0.0.0.0";
}

}  // namespace wvl::party
