/*
 * Ties the reload request to SIGHUP, for both registering and recognising it.
 */
#include <csignal>

#include "server/tools/reload_signal.h"

namespace wvl::party {

void add_reload_signal(asio::signal_set& signals) { signals.add(SIGHUP); }

bool is_reload_signal(int number) { return number == SIGHUP; }

}  // namespace wvl::party
