#pragma once

// The signal that asks the server to reload its certificate: SIGHUP where
// there is one; none on Windows.

#include <asio/signal_set.hpp>

namespace wvl::party {

void add_reload_signal(asio::signal_set& signals);
bool is_reload_signal(int number);

}  // namespace wvl::party
