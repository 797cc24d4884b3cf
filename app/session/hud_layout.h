#pragma once

#include <array>
#include <optional>

#include "core/json_writer.h"

namespace wvl {

// Edge lengths of the square HUD handle, in the order of the size menu.
inline constexpr std::array<int, 3> ICON_SIZES = {64, 96, 128};
inline constexpr int DEFAULT_ICON_SIZE = 96;
inline constexpr long long POSITION_LIMIT = 1'000'000;

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

struct HudLayout {
    int icon_size = DEFAULT_ICON_SIZE;
    std::optional<Point> icon_position;
    std::optional<Point> panel_position;

    Json to_json() const;
    bool operator==(const HudLayout&) const = default;
};

// An array of exactly two whole numbers within +/-1,000,000, else absent.
std::optional<Point> read_position(const Json& value);
HudLayout clean_layout(const Json& value);

}  // namespace wvl
