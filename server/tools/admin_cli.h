#pragma once

// warvel-admin: the operator's command for the account database, so that no
// one edits the file by hand.

#include <iosfwd>
#include <string>
#include <vector>

namespace wvl::admin {

enum ExitCode { ok = 0, refused = 1, usage = 2 };

// Runs one command. `args` excludes the program name. Passwords come from
// `in` (one line); with `interactive` a prompt goes to `err` and echo is
// switched off while the password is typed. Success prints one JSON line on
// `out`; a refusal prints its message on `err`. A password is never printed.
int run_admin(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
              bool interactive);

}  // namespace wvl::admin
