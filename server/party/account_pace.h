#pragma once

// Sign-ins that succeed per account, by password or resume token alike: a
// burst, then a steady pace no real client reaches (a shared account's
// client instances each have their own). Past it a sign-in is refused, with
// one log line per account and interval counting the rest.

#include <cstdint>
#include <string>

#include "server/account_store.h"
#include "server/party/pacing.h"
#include "server/party/server_log.h"
#include "server/party/server_options.h"

namespace wvl::party {

class AccountPace {
public:
    AccountPace(const ServerOptions& options, ServerLog& log);
    // Whether the account may sign in once more now; logs a refusal (or
    // counts it for a later line).
    bool admit(const accounts::AccountRecord& account, const std::string& instance, std::uint64_t connection);
    // The counts of refusals held back from the log a whole interval.
    void report_held();

private:
    KeyedRate _rate;
    LinePace _lines;
    ServerLog& _log;
};

}  // namespace wvl::party
