/*
 * Picks the screen area for a point and fits windows into it. screen_area falls back to the live
 * screens only when the caller passes no list, so an empty list yields an empty rectangle.
 * anchored_panel sends its result through fit_rect, explicit positions included.
 */
#include "overlay/screen_geometry.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>

namespace wvl {
namespace {

long long squared_distance(QPoint point, const QRect& area) {
    // Clamping gives the area's closest point, so x = 1930 against a right edge of 1919 is 11 away
    // and adds 121. The wide type keeps the squares from overflowing int.
    long long cx = std::max(area.left(), std::min(point.x(), area.right()));
    long long cy = std::max(area.top(), std::min(point.y(), area.bottom()));
    long long dx = point.x() - cx;
    long long dy = point.y() - cy;
    return dx * dx + dy * dy;
}

}  // namespace

QList<QRect> screen_areas() {
    QList<QRect> areas;
    for (QScreen* screen : QGuiApplication::screens()) areas.append(screen->availableGeometry());
    return areas;
}

QRect screen_area(QPoint point, const std::optional<QList<QRect>>& areas) {
    const QList<QRect> candidates = areas ? *areas : screen_areas();
    for (const QRect& area : candidates)
        if (area.contains(point)) return area;
    const QRect* nearest = nullptr;
    long long best = 0;
    for (const QRect& area : candidates) {
        long long distance = squared_distance(point, area);
        if (!nearest || distance < best) {
            nearest = &area;
            best = distance;
        }
    }
    return nearest ? *nearest : QRect();
}

QRect fit_rect(const QRect& rect, const QRect& area) {
    int width = std::min(rect.width(), area.width());
    int height = std::min(rect.height(), area.height());
    // right() is inclusive, hence the + 1: width 300 in columns 0 to 1919 allows x up to 1620.
    int x = std::max(area.left(), std::min(rect.x(), area.right() - width + 1));
    int y = std::max(area.top(), std::min(rect.y(), area.bottom() - height + 1));
    return QRect(x, y, width, height);
}

QRect anchored_panel(const QRect& icon, QSize size, const QRect& area, const std::optional<QPoint>& position) {
    QPoint top_left;
    if (position) {
        top_left = *position;
    } else {
        int x = icon.center().x() - half_down(size.width());
        int y = icon.bottom() + 8;
        if (y + size.height() > area.bottom() + 1) y = icon.top() - size.height() - 8;
        top_left = QPoint(x, y);
    }
    return fit_rect(QRect(top_left, size), area);
}

}  // namespace wvl
