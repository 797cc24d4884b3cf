#pragma once

// Queuing a line for a connection, with a connection closed by it for not
// reading counted and logged: the one way the book and the sessions send.

#include <string>
#include <utility>

#include "server/party/peer_connection.h"
#include "server/party/server_log.h"
#include "server/party/server_options.h"

namespace wvl::party {

// Queues what `write(std::string& out)` appends.
template <class Write>
void send_counted(PeerConnection& connection, ServerStats& stats, ServerLog& log, std::size_t bound, Write&& write) {
    if (connection.send_with(std::forward<Write>(write)) == PeerConnection::Sent::over_bound) {
        ++stats.dropped_not_reading;
        log.line(connection.id(), "dropped: send queue over " + std::to_string(bound) + " bytes: client not reading");
    }
}

}  // namespace wvl::party
