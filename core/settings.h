#pragma once

#include <array>
#include <string_view>

#include "release_settings.h"

namespace wvl {

// The release number, from the build's project() version.
inline constexpr std::string_view VERSION = release::kVersion;

// Hunt names exactly as the game writes them; the first one is the default.
inline constexpr std::array<std::string_view, 9> ROOMS = {
    "BARATINHA",    "GLOOM PILARS", "TOTEM",          "DARKLIGHT",  "PELEGO SANGUINE",
    "BRACHIODEMON", "EBB AND FLOW", "FURIOUS CRATER", "DARK THAIS",
};

// The party server's address, a release setting given at build time.
extern const std::string_view DEFAULT_SERVER;
inline constexpr int DEFAULT_PORT = 8765;

// The service's web host (sign-up page, primary update channel).
extern const std::string_view WEB_HOST;

bool is_room(std::string_view name);

}  // namespace wvl
