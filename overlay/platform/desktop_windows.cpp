#include "overlay/platform/desktop.h"

#include <windows.h>

namespace wvl::platform {

// Windows ships Segoe UI and Segoe UI Symbol: nothing stands in for them.
std::vector<FontStandIn> font_stand_ins() { return {}; }

void install_font_stand_ins() {}

void release_free_heap() noexcept { HeapCompact(GetProcessHeap(), 0); }

// One process heap serves every thread already.
void share_heaps_between_threads() noexcept {}

}  // namespace wvl::platform
