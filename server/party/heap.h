#pragma once

namespace wvl::party {

// Gives the allocator's free memory back to the system. After a burst of
// connections has gone, the C library would otherwise keep the peak.
void return_free_heap();

}  // namespace wvl::party
