#pragma once

// The small pictures of the alert control: the muted speaker shown on a
// muted member's card and on the HUD handle during a master mute, and the
// minute of link history drawn on every card.

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <vector>

#include "app/session/link_history.h"

class QPainter;

namespace wvl {

// A speaker with a cross beside it, filling `box`.
void paint_muted_speaker(QPainter& painter, const QRectF& box, const QColor& colour);

// The minute before the newest sample, left to right: the round trip as a
// line coloured by the member's state (green online, amber lagging), broken
// where the member had no link (a thin red stroke on the floor marks it) or
// where no roster came for more than 1.5 s.
void paint_link_history(QPainter& painter, const QRectF& box, const std::vector<LinkSample>& samples);

// The top of the scale for these samples: at least 100 ms, rounded up to 50.
double link_scale_ms(const std::vector<LinkSample>& samples);

// Where a sample lands in `box` for a window ending at `end_at`.
QPointF link_point(const QRectF& box, const LinkSample& sample, double end_at, double scale_ms);

// The minute of link history drawn beside a card's state line.
class LinkHistoryView : public QWidget {
    Q_OBJECT
public:
    explicit LinkHistoryView(QWidget* parent = nullptr);
    void set_samples(const LinkHistory::Series* series);
    const std::vector<LinkSample>& samples() const { return _samples; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<LinkSample> _samples;
};

// The muted speaker beside a muted member's name.
class MutedMark : public QWidget {
    Q_OBJECT
public:
    explicit MutedMark(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace wvl
