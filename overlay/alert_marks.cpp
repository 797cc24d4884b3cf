#include "overlay/alert_marks.h"

#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

#include "overlay/theme.h"

namespace wvl {

namespace {

// Rosters come every 0.5 s; a longer silence is a gap in the line.
constexpr double MAX_STEP_SECONDS = 1.5;

QColor state_colour(LinkState state) {
    switch (state) {
        case LinkState::lagging: return QColor(COLORS["warning"]);
        case LinkState::offline: return QColor(COLORS["critical"]);
        case LinkState::online: break;
    }
    return QColor(COLORS["green"]);
}

}  // namespace

void paint_muted_speaker(QPainter& painter, const QRectF& box, const QColor& colour) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal w = box.width(), h = box.height();
    auto at = [&](qreal x, qreal y) { return QPointF(box.left() + x * w, box.top() + y * h); };
    QPainterPath speaker;
    speaker.moveTo(at(0.05, 0.36));
    speaker.lineTo(at(0.25, 0.36));
    speaker.lineTo(at(0.50, 0.12));
    speaker.lineTo(at(0.50, 0.88));
    speaker.lineTo(at(0.25, 0.64));
    speaker.lineTo(at(0.05, 0.64));
    speaker.closeSubpath();
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawPath(speaker);
    QPen cross(colour, std::max<qreal>(1.2, w * 0.1), Qt::SolidLine, Qt::RoundCap);
    painter.setPen(cross);
    painter.drawLine(at(0.64, 0.34), at(0.94, 0.66));
    painter.drawLine(at(0.94, 0.34), at(0.64, 0.66));
    painter.restore();
}

double link_scale_ms(const std::vector<LinkSample>& samples) {
    long long top = 0;
    for (const LinkSample& s : samples)
        if (s.state != LinkState::offline) top = std::max(top, s.rtt_ms);
    return std::max(100.0, std::ceil(double(top) / 50.0) * 50.0);
}

QPointF link_point(const QRectF& box, const LinkSample& sample, double end_at, double scale_ms) {
    const double start_at = end_at - LinkHistory::WINDOW_SECONDS;
    const double x = box.left() + (sample.at - start_at) / LinkHistory::WINDOW_SECONDS * box.width();
    const double y = box.bottom() - std::min(1.0, double(sample.rtt_ms) / scale_ms) * box.height();
    return {x, y};
}

void paint_link_history(QPainter& painter, const QRectF& box, const std::vector<LinkSample>& samples) {
    if (samples.empty() || box.width() < 2 || box.height() < 2) return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setClipRect(box);
    const double end_at = samples.back().at;
    const double scale = link_scale_ms(samples);
    const QRectF line_box = box.adjusted(0, 1, 0, -2);  // room for the floor stroke

    // The floor: faint where the member had a link, red where it had none.
    // Plain rectangles: a roster repaints five cards twice a second.
    painter.fillRect(QRectF(box.left(), box.bottom() - 1, box.width(), 1), QColor(COLORS["line"]));
    const QColor lost = state_colour(LinkState::offline);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (samples[i].state != LinkState::offline) continue;
        std::size_t j = i;
        while (j + 1 < samples.size() && samples[j + 1].state == LinkState::offline) ++j;
        // The stretch reaches to the next sample with a link (or to the end).
        const double from = samples[i].at;
        const double to = j + 1 < samples.size() ? samples[j + 1].at : samples[j].at + 0.5;
        const double x0 = std::max(box.left(), link_point(box, {from, 0, LinkState::offline}, end_at, scale).x());
        const double x1 = link_point(box, {std::min(to, end_at), 0, LinkState::offline}, end_at, scale).x();
        painter.fillRect(QRectF(x0, box.bottom() - 2, std::max(1.5, x1 - x0), 2), lost);
        i = j;
    }

    // The line, one polyline per run of connected samples of one colour.
    QPolygonF run;
    LinkState run_state = LinkState::online;
    auto flush = [&] {
        if (run.isEmpty()) return;
        // A one-pixel cosmetic pen takes the raster engine's fast line path;
        // a wider one goes through the general stroker, twenty times slower.
        QPen pen(state_colour(run_state), 1.0);
        pen.setCosmetic(true);
        painter.setPen(pen);
        if (run.size() == 1) painter.drawPoint(run.front());
        else painter.drawPolyline(run);
        run.clear();
    };
    const LinkSample* previous = nullptr;
    for (const LinkSample& s : samples) {
        if (s.state == LinkState::offline) {
            flush();
            previous = nullptr;
            continue;
        }
        const QPointF p = link_point(line_box, s, end_at, scale);
        const bool joined = previous && s.at - previous->at <= MAX_STEP_SECONDS;
        if (!joined) {
            flush();
        } else if (s.state != run_state) {
            // The segment into a new state takes the new state's colour.
            const QPointF last = run.back();
            flush();
            run << last;
        }
        run_state = s.state;
        run << p;
        previous = &s;
    }
    flush();
    painter.restore();
}

LinkHistoryView::LinkHistoryView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    _samples.reserve(LinkHistory::MAX_SAMPLES);
}

void LinkHistoryView::set_samples(const LinkHistory::Series* series) {
    _samples.clear();
    if (series) _samples.assign(series->begin(), series->end());
    update();
}

void LinkHistoryView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint_link_history(painter, QRectF(rect()), _samples);
}

MutedMark::MutedMark(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);  // a click on the name still opens the details
    setFixedSize(16, 16);
}

void MutedMark::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paint_muted_speaker(painter, QRectF(1, 2, 14, 12), QColor(COLORS["muted"]));
}

}  // namespace wvl
