/*
 * Converts the HUD layout between its JSON form and HudLayout. Reading judges each value by
 * itself: an unusable size keeps the default and an unusable position stays absent, while the
 * others are still taken. Writing leaves absent positions out, so they read back as absent.
 */
#include "app/session/hud_layout.h"

#include <algorithm>

namespace wvl {

namespace {

// A JSON whole number (booleans and numbers written with a fraction are not).
std::optional<long long> whole_number(const Json& value) {
    if (value.is_number_unsigned()) {
        auto v = value.get<unsigned long long>();
        // Checked before the cast, because a value above the signed 64-bit range would turn
        // negative. The bound, 1,000,000,000, exceeds the limits that the callers then apply.
        if (v > static_cast<unsigned long long>(POSITION_LIMIT) * 1000) return std::nullopt;
        return static_cast<long long>(v);
    }
    if (value.is_number_integer()) return value.get<long long>();
    return std::nullopt;
}

}  // namespace

std::optional<Point> read_position(const Json& value) {
    if (!value.is_array() || value.size() != 2) return std::nullopt;
    auto x = whole_number(value[0]);
    auto y = whole_number(value[1]);
    // Compared as a range: the most negative 64-bit number has no absolute value.
    auto within = [](long long v) { return v >= -POSITION_LIMIT && v <= POSITION_LIMIT; };
    // [1000000, -5] gives a point; [1000001, 0], [1.5, 0] and [1, 2, 3] give none. Past this check
    // both casts to int are lossless.
    if (!x || !y || !within(*x) || !within(*y)) return std::nullopt;
    return Point{static_cast<int>(*x), static_cast<int>(*y)};
}

HudLayout clean_layout(const Json& value) {
    HudLayout layout;
    if (!value.is_object()) return layout;
    if (auto it = value.find("icon_size"); it != value.end()) {
        auto size = whole_number(*it);
        if (size && std::find(ICON_SIZES.begin(), ICON_SIZES.end(), *size) != ICON_SIZES.end())
            layout.icon_size = static_cast<int>(*size);
    }
    if (auto it = value.find("icon_position"); it != value.end()) layout.icon_position = read_position(*it);
    if (auto it = value.find("panel_position"); it != value.end()) layout.panel_position = read_position(*it);
    return layout;
}

Json HudLayout::to_json() const {
    Json out = Json::object();
    out["icon_size"] = icon_size;
    if (icon_position) out["icon_position"] = Json::array({icon_position->x, icon_position->y});
    if (panel_position) out["panel_position"] = Json::array({panel_position->x, panel_position->y});
    return out;
}

}  // namespace wvl
