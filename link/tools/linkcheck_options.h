#pragma once

// Command line of warvel-linkcheck:
//   warvel-linkcheck --name NAME --login LOGIN [--party lobby | create:WORLD:HUNT | join:CODE]
//                    [--server ADDRESS] [--seconds N]
// The password comes from standard input, never from the command line.

#include <optional>
#include <string>
#include <vector>

#include "link/link_settings.h"

namespace wvl {

struct LinkcheckOptions {
    std::string name;
    std::string login;
    std::string party = "lobby";
    std::string server;             // empty: the release's server
    std::optional<double> seconds;  // absent: until interrupted
};

// Throws std::invalid_argument with a message for the operator.
LinkcheckOptions parse_linkcheck_options(const std::vector<std::string>& arguments);

// The settings the network thread will read. Throws ValidationError for a
// party that the party rules refuse.
LinkSettings linkcheck_settings(const LinkcheckOptions& options, const std::string& password);

extern const char* const LINKCHECK_USAGE;

}  // namespace wvl
