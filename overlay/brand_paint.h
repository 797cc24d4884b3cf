#pragma once

// Brand resources and the cross-fade painting of the two brand marks.

#include <QString>

class QIcon;
class QPainter;
class QPixmap;
class QRect;

namespace wvl {

// The images directory `assets` under the resource root.
QString asset_path(const char* name);

// An image of `assets`, no larger than `largest` logical pixels on either
// side at the screen's pixel ratio: the artwork is drawn far smaller than it
// is stored, and the full image would only take memory. Read through QImage,
// since QPixmap's own loading would keep the full image in the pixmap cache.
// Null when the file is missing or unreadable.
QPixmap load_artwork(const char* name, int largest);

inline constexpr const char* LOGO_FILE = "warvel-logo.png";
inline constexpr const char* EMBLEM_FILE = "warvel-emblem.png";
inline constexpr const char* CORNER_FILE = "ornamento-canto.png";

// Paints the full logo fading out and shrinking to 96 % as `blend` goes from 0
// to 1, and the compact emblem fading in and growing back to full size over
// it, both centred in the largest square of `rect`.
void paint_brand(QPainter& painter, const QRect& rect, const QIcon& full, const QIcon& compact, qreal blend);

}  // namespace wvl
