/*
 * Paints a frame in layers: the style sheet's background, a gradient outline, the four corner
 * ornaments, then two diamonds over the outline. The ornament is loaded once, and a copy scaled to
 * the current frame size is kept between paints.
 */
#include "overlay/ornate_frame.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPen>

#include <algorithm>

#include "overlay/brand_paint.h"

namespace wvl {

namespace {

constexpr int kLargestCorner = 142;

// The ornament file is twice the largest corner ever drawn: kept at that size.
QPixmap load_corner() { return load_artwork(CORNER_FILE, kLargestCorner); }

}  // namespace

OrnateFrame::OrnateFrame(QWidget* parent) : QFrame(parent), _corner(load_corner()) {}

// A third of the shorter side, capped at 142: a 900 x 600 frame gets 142, a 300 x 240 frame gets
// 80. A side under 3 px gives 0, and no ornament is drawn.
int OrnateFrame::corner_size(QSize frame) { return std::min({kLargestCorner, frame.width() / 3, frame.height() / 3}); }

void OrnateFrame::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);  // the style sheet's background and border first
    const int w = width();
    const int h = height();
    QPainter painter(this);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);

    QLinearGradient gold(0, 0, w, h);
    gold.setColorAt(0, QColor(0xd9, 0xb7, 0x64));
    gold.setColorAt(0.48, QColor(0x67, 0x50, 0x29));
    gold.setColorAt(1, QColor(0xc3, 0x98, 0x43));
    painter.setPen(QPen(QBrush(gold), 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(13, 13, w - 26, h - 26), 19, 19);

    paint_corners(painter, w, h);

    painter.setPen(QPen(QColor(0xe5, 0xc4, 0x7e), 1));
    painter.setBrush(QColor(0x24, 0x73, 0x4b));
    const qreal x = w / 2.0;
    // Both diamonds are centred on the outline, whose top and bottom edges run 13 px inside the
    // frame.
    for (qreal y : {13.0, h - 13.0}) {
        const QPointF diamond[] = {{x, y - 5}, {x + 5, y}, {x, y + 5}, {x - 5, y}};
        painter.drawPolygon(diamond, 4);
    }
}

void OrnateFrame::paint_corners(QPainter& painter, int w, int h) {
    if (_corner.isNull()) return;
    const int size = corner_size(QSize(w, h));
    if (size <= 0) return;
    // Scaled again when the kept copy's width differs from the wanted size, as after a resize.
    if (_scaled_corner.isNull() || _scaled_corner.width() != size)
        _scaled_corner = _corner.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Mirrored so the image's own top-left corner lies in each frame corner.
    struct Corner {
        int x, y;
        qreal sx, sy;
    };
    for (const Corner& c : {Corner{0, 0, 1, 1}, Corner{w, 0, -1, 1}, Corner{0, h, 1, -1}, Corner{w, h, -1, -1}}) {
        // Restoring after each corner keeps the shifts and mirrorings from adding up.
        painter.save();
        painter.translate(c.x, c.y);
        painter.scale(c.sx, c.sy);
        painter.drawPixmap(0, 0, _scaled_corner);
        painter.restore();
    }
}

}  // namespace wvl
