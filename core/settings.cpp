/*
 * Defines the addresses from the release settings and an exact, case-sensitive search of the room
 * list.
 */
#include "core/settings.h"

#include <algorithm>

#include "release_settings.h"

namespace wvl {

const std::string_view DEFAULT_SERVER = release::kDefaultServer;
const std::string_view WEB_HOST = release::kWebHost;

bool is_room(std::string_view name) { return std::find(ROOMS.begin(), ROOMS.end(), name) != ROOMS.end(); }

}  // namespace wvl
