#pragma once

// Brand resources and the cross-fade painting of the two brand marks.

#include <QString>

class QIcon;
class QPainter;
class QRect;

namespace wvl {

// The images directory `assets` under the resource root.
QString asset_path(const char* name);

inline constexpr const char* LOGO_FILE = "warvel-logo.png";
inline constexpr const char* EMBLEM_FILE = "warvel-emblem.png";
inline constexpr const char* CORNER_FILE = "ornamento-canto.png";

// Paints the full logo fading out and shrinking to 96 % as `blend` goes from 0
// to 1, and the compact emblem fading in and growing back to full size over
// it, both centred in the largest square of `rect`.
void paint_brand(QPainter& painter, const QRect& rect, const QIcon& full, const QIcon& compact, qreal blend);

}  // namespace wvl
