#pragma once

// Tells the service manager how the server is doing: ready once it listens,
// alive from the network thread's loop (so a hung server is restarted),
// stopping on a shutdown request. Without a service manager every call does
// nothing.

#include <chrono>

namespace wvl::party {

void notify_ready();
void notify_alive();
void notify_stopping();
// How often notify_alive should be called: half the watchdog time the
// manager asked for, or zero when it asked for none.
std::chrono::milliseconds alive_interval();

}  // namespace wvl::party
