#pragma once

// The members' news in the server's log: one line per change of a member,
// not per mate told; a member whose state swings faster gets one line per
// interval with the count of the rest.

#include <string>

#include "core/json_writer.h"
#include "server/party/pacing.h"
#include "server/party/party_rules.h"
#include "server/party/server_log.h"

namespace wvl::party {

class NewsLog {
public:
    NewsLog(Millis interval, ServerLog& log) : _pace(interval), _log(log) {}
    // A change the rules told the party's members of.
    void note(const PartyDetails& party, const Json& message);
    // The counts of lines held back a whole interval.
    void flush();

private:
    LinePace _pace;
    ServerLog& _log;
};

}  // namespace wvl::party
