#pragma once

// The overlay's floating windows besides the panel.

#include "overlay/hud_handle.h"  // HudHandle
