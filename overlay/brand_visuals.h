#pragma once

// Brand visuals: the logo cross-fade, its painting and the ornate frame.

#include "overlay/brand_paint.h"   // asset_path, paint_brand
#include "overlay/logo_motion.h"   // LogoMotion, HOLD_MS, TRANSITION_MS
#include "overlay/ornate_frame.h"  // OrnateFrame
