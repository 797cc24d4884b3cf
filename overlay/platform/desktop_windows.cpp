#include "overlay/platform/desktop.h"

namespace wvl::platform {

// Windows ships Segoe UI and Segoe UI Symbol: nothing stands in for them.
std::vector<FontStandIn> font_stand_ins() { return {}; }

void install_font_stand_ins() {}

}  // namespace wvl::platform
