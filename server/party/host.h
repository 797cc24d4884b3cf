#pragma once

namespace wvl::party {

// Runs the calling thread below the network thread's priority: key
// derivations take whole cores on purpose, and the connections of players
// already signed in must not wait behind them.
void lower_thread_priority();

}  // namespace wvl::party
