#pragma once

// Keeping overlay windows on a screen: the handle sizes and layout sanitisers,
// the screen geometry and the window drag filter.

#include "app/hud_layout.h"         // ICON_SIZES, DEFAULT_ICON_SIZE, read_position, clean_layout
#include "overlay/screen_geometry.h"  // screen_area, fit_rect, anchored_panel
#include "overlay/window_drag.h"      // WindowDrag
