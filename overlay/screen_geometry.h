#pragma once

// Pure geometry that keeps overlay windows on a screen, in Qt logical pixels,
// with Qt's rectangle rules (right = x + width - 1, edges contained).

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>

#include <optional>

namespace wvl {

// Halving that rounds down (towards minus infinity), also for negative values.
constexpr int half_down(int value) { return value >= 0 ? value / 2 : -((-value + 1) / 2); }

// The available geometry of every screen, in the order of QGuiApplication::screens().
QList<QRect> screen_areas();

// The first area containing the point, else the nearest one by squared
// distance (earlier areas win ties). Without areas, the screens' areas; with
// no area at all, an empty rectangle.
QRect screen_area(QPoint point, const std::optional<QList<QRect>>& areas = std::nullopt);

// The rectangle shrunk to at most the area's size and moved the least distance
// that puts it wholly inside the area.
QRect fit_rect(const QRect& rect, const QRect& area);

// Where a panel of the given size goes for the handle geometry `icon`: centred
// 7 free rows below it, or above it when it would pass the area's bottom; an
// explicit position wins over both. Always fitted into the area.
QRect anchored_panel(const QRect& icon, QSize size, const QRect& area,
                     const std::optional<QPoint>& position = std::nullopt);

}  // namespace wvl
