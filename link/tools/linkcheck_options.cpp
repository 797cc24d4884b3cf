/*
 * Turns the tool's command line into options, and those options into the settings the network
 * thread reads. Parsing checks the flags and the number of seconds but keeps the party text as
 * typed. That text is interpreted when the settings are built, which the tool does after reading
 * the password, so a wrong party is reported after the password prompt. Refusals are thrown as
 * exceptions, and the tool prints their text above the usage.
 */
#include "link/tools/linkcheck_options.h"

#include <cmath>
#include <stdexcept>

#include "core/number_text.h"
#include "core/text.h"
#include "link/transport.h"
#include "protocol/party_request.h"

namespace wvl {

const char* const LINKCHECK_USAGE =
    "usage: warvel-linkcheck --name NAME --login LOGIN [--party lobby | create:WORLD:HUNT | join:CODE]\n"
    "                        [--server ADDRESS] [--seconds N]\n"
    "The password is read from standard input.\n";

LinkcheckOptions parse_linkcheck_options(const std::vector<std::string>& arguments) {
    LinkcheckOptions options;
    bool has_name = false, has_login = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& flag = arguments[i];
        // Tested before the missing-value check, so a trailing --password gets this message as
        // well.
        if (flag == "--password") throw std::invalid_argument("the password is read from standard input only");
        if (i + 1 >= arguments.size()) throw std::invalid_argument("missing value after " + flag);
        // Takes the next argument whatever it looks like: in "--name --login x" the name becomes
        // "--login", and x is then read as a flag with no value after it. A repeated flag
        // overwrites the earlier value.
        const std::string& value = arguments[++i];
        if (flag == "--name") {
            options.name = value;
            has_name = true;
        } else if (flag == "--login") {
            options.login = value;
            has_login = true;
        } else if (flag == "--party") {
            options.party = value;
        } else if (flag == "--server") {
            options.server = value;
        } else if (flag == "--seconds") {
            const std::optional<double> seconds = parse_decimal(value);
            // The value becomes a clock duration, so infinity and NaN are refused. Zero is
            // accepted and ends the check as soon as it has started.
            if (!seconds || !std::isfinite(*seconds) || *seconds < 0)
                throw std::invalid_argument("--seconds needs a number of seconds");
            options.seconds = *seconds;
        } else {
            throw std::invalid_argument("unknown option " + flag);
        }
    }
    if (!has_name || options.name.empty()) throw std::invalid_argument("--name is required");
    if (!has_login || options.login.empty()) throw std::invalid_argument("--login is required");
    return options;
}

namespace {

PartyRequest party_from(const std::string& text) {
    if (text == "lobby") return PartyRequest::lobby();
    if (text.starts_with("join:")) return party_request(Json{{"action", "join"}, {"code", text.substr(5)}});
    if (text.starts_with("create:")) {
        std::string rest = text.substr(7);
        // Splits at the first colon, so "create:a:b:c" gives the world "a" and the hunt "b:c".
        auto colon = rest.find(':');
        if (colon == std::string::npos) throw std::invalid_argument("--party create needs WORLD:HUNT");
        return party_request(Json{{"action", "create"},
                                  {"request_id", uuid4_hex()},
                                  {"world", rest.substr(0, colon)},
                                  {"hunt", rest.substr(colon + 1)}});
    }
    throw std::invalid_argument("--party must be lobby, create:WORLD:HUNT or join:CODE");
}

}  // namespace

LinkSettings linkcheck_settings(const LinkcheckOptions& options, const std::string& password) {
    LinkSettings settings;
    settings.player_name = options.name;
    settings.login = options.login;
    settings.password = password;
    settings.auth_mode = "accounts";
    settings.party = party_from(options.party);
    // With no server given, the host that LinkSettings starts with stays in place.
    if (!options.server.empty()) settings.server_host = options.server;
    settings.server_port = DEFAULT_PORT;
    return settings;
}

}  // namespace wvl
