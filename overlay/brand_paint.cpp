#include "overlay/brand_paint.h"
#include "overlay/qt_text.h"

#include <QIcon>
#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QRect>

#include <algorithm>

#include "core/paths.h"

namespace wvl {
namespace {

void paint_mark(QPainter& painter, const QIcon& icon, int side, QPointF centre, qreal opacity, qreal scale) {
    if (opacity <= 0) return;
    // Asks for device pixels, so the mark stays sharp on scaled screens.
    qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    QPixmap pixmap = icon.pixmap(QSize(side, side), ratio);
    qreal edge = side * scale;
    painter.setOpacity(opacity);
    painter.drawPixmap(QRectF(centre.x() - edge / 2, centre.y() - edge / 2, edge, edge), pixmap, QRectF(pixmap.rect()));
}

}  // namespace

QString asset_path(const char* name) { return qt_path(resource_path(std::string("assets/") + name)); }

void paint_brand(QPainter& painter, const QRect& rect, const QIcon& full, const QIcon& compact, qreal blend) {
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    int side = std::min(rect.width(), rect.height());
    QPointF centre = QRectF(rect).center();
    paint_mark(painter, full, side, centre, 1 - blend, 1 - 0.04 * blend);
    paint_mark(painter, compact, side, centre, blend, 0.96 + 0.04 * blend);
    painter.restore();
}

}  // namespace wvl
