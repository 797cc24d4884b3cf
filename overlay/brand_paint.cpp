/*
 * Loads the brand images at a size fit for the screen and paints the cross-fade between the two
 * marks. Both marks share one centre and one square, and a single blend value drives their opacity
 * and size.
 */
#include "overlay/brand_paint.h"
#include "overlay/qt_text.h"

#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QRect>

#include <algorithm>
#include <cmath>

#include "core/paths.h"

namespace wvl {
namespace {

void paint_mark(QPainter& painter, const QIcon& icon, int side, QPointF centre, qreal opacity, qreal scale) {
    // At blend 0 or 1 one mark is fully transparent, so its pixmap is not even requested.
    if (opacity <= 0) return;
    // Asks for device pixels, so the mark stays sharp on scaled screens.
    qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QPixmap pixmap = icon.pixmap(QSize(side, side), ratio);
    qreal edge = side * scale;
    // The opacity is left changed on the painter; the save and restore in paint_brand undo it.
    painter.setOpacity(opacity);
    painter.drawPixmap(QRectF(centre.x() - edge / 2, centre.y() - edge / 2, edge, edge), pixmap, QRectF(pixmap.rect()));
}

}  // namespace

QString asset_path(const char* name) { return qt_path(resource_path(std::string("assets/") + name)); }

QPixmap load_artwork(const char* name, int largest) {
    QPixmap pixmap = QPixmap::fromImage(QImage(asset_path(name)));
    // For example, 64 logical pixels at a ratio of 1.5 allow 96 device pixels. Smaller images are
    // not enlarged.
    const int device_largest = static_cast<int>(std::ceil(largest * qGuiApp->devicePixelRatio()));
    if (pixmap.width() > device_largest || pixmap.height() > device_largest)
        pixmap = pixmap.scaled(device_largest, device_largest, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return pixmap;
}

void paint_brand(QPainter& painter, const QRect& rect, const QIcon& full, const QIcon& compact, qreal blend) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    int side = std::min(rect.width(), rect.height());
    QPointF centre = QRectF(rect).center();
    // Halfway, at blend 0.5, both marks have opacity 0.5 and scale 0.98.
    paint_mark(painter, full, side, centre, 1 - blend, 1 - 0.04 * blend);
    paint_mark(painter, compact, side, centre, blend, 0.96 + 0.04 * blend);
    painter.restore();
}

}  // namespace wvl
