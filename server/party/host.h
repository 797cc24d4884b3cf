#pragma once

namespace wvl::party {

// Gives the allocator's free memory back to the system. After a burst of
// connections has gone, the C library would otherwise keep the peak.
void return_free_heap();

// Runs the calling thread below the network thread's priority: key
// derivations take whole cores on purpose, and the connections of players
// already signed in must not wait behind them.
void lower_thread_priority();

}  // namespace wvl::party
