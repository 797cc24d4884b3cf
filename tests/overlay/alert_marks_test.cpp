// The alert control's pictures: the minute of link history and the handle's
// muted badge, read back from painted pixels.

#include "overlay/alert_marks.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include "overlay/hud_handle.h"
#include "overlay/theme.h"

namespace wvl {
namespace {

// Samples every 0.5 s over [from, to) in one state at one round trip.
void add(std::vector<LinkSample>& samples, double from, double to, LinkState state, long long rtt) {
    for (double t = from; t < to - 1e-9; t += 0.5) samples.push_back({t, rtt, state});
}

bool near(QRgb pixel, const QColor& colour) {
    return qAlpha(pixel) > 120 && std::abs(qRed(pixel) - colour.red()) < 40 &&
           std::abs(qGreen(pixel) - colour.green()) < 40 && std::abs(qBlue(pixel) - colour.blue()) < 40;
}

// How many pixels of a column, above the floor stroke, are close to the colour.
int in_column(const QImage& image, int x, const QColor& colour, int bottom_rows = 3) {
    int n = 0;
    for (int y = 0; y < image.height() - bottom_rows; ++y) n += near(image.pixel(x, y), colour);
    return n;
}

QImage painted(const std::vector<LinkSample>& samples, QSize size = {120, 24}) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint_link_history(painter, QRectF(QPointF(0, 0), QSizeF(size)), samples);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

TEST(LinkHistoryPicture, LineTakesTheStateColourAndBreaksWhereTheLinkWasLost) {
    std::vector<LinkSample> samples;
    add(samples, 0, 20, LinkState::online, 40);      // x 0..40
    add(samples, 20, 40, LinkState::offline, 0);     // x 40..80: a gap
    add(samples, 40, 60.5, LinkState::lagging, 90);  // x 80..120
    const QImage image = painted(samples);
    const QColor green(COLORS["green"]), amber(COLORS["warning"]), red(COLORS["critical"]);
    EXPECT_GT(in_column(image, 20, green), 0);
    EXPECT_EQ(in_column(image, 20, amber), 0);
    EXPECT_EQ(in_column(image, 60, green) + in_column(image, 60, amber), 0);  // the gap
    EXPECT_TRUE(near(image.pixel(60, image.height() - 2), red));              // marked on the floor
    EXPECT_GT(in_column(image, 100, amber), 0);
    // A higher round trip stands higher: the lagging line is above the online one.
    auto top_of = [&](int x, const QColor& colour) {
        for (int y = 0; y < image.height(); ++y)
            if (near(image.pixel(x, y), colour)) return y;
        return image.height();
    };
    EXPECT_LT(top_of(100, amber), top_of(20, green));
}

TEST(LinkHistoryPicture, AStallOfTheRostersIsAGapAndNoSamplesPaintNothing) {
    std::vector<LinkSample> samples;
    add(samples, 0, 20, LinkState::online, 40);
    add(samples, 40, 60.5, LinkState::online, 40);  // nothing came for 20 s
    const QImage image = painted(samples);
    const QColor green(COLORS["green"]);
    EXPECT_GT(in_column(image, 20, green), 0);
    EXPECT_EQ(in_column(image, 60, green), 0);
    EXPECT_GT(in_column(image, 100, green), 0);

    const QImage empty = painted({});
    for (int x = 0; x < empty.width(); ++x)
        for (int y = 0; y < empty.height(); ++y) ASSERT_EQ(qAlpha(empty.pixel(x, y)), 0);
}

TEST(LinkHistoryPicture, ScaleGrowsInStepsOfFiftyFromAHundred) {
    EXPECT_EQ(link_scale_ms({}), 100.0);
    EXPECT_EQ(link_scale_ms({{0, 40, LinkState::online}}), 100.0);
    EXPECT_EQ(link_scale_ms({{0, 101, LinkState::lagging}}), 150.0);
    EXPECT_EQ(link_scale_ms({{0, 120, LinkState::online}, {1, 9999, LinkState::offline}}), 150.0);
}

TEST(HudHandleMute, BadgeAndToolTipFollowTheMasterMute) {
    HudHandle handle([] {}, 96, QPoint(100, 100));
    const QString plain = handle.toolTip();
    const QImage before = handle.grab().toImage();
    handle.set_alerts_muted(true, QStringLiteral("Alertas silenciados até 14:30"));
    EXPECT_TRUE(handle.alerts_muted());
    EXPECT_EQ(handle.toolTip(), plain + QStringLiteral("\nAlertas silenciados até 14:30"));
    const QImage muted = handle.grab().toImage();
    // The badge sits in the lower right corner; the upper left is untouched.
    EXPECT_NE(muted.pixel(muted.width() - 16, muted.height() - 16),
              before.pixel(before.width() - 16, before.height() - 16));
    EXPECT_EQ(muted.pixel(20, 20), before.pixel(20, 20));
    handle.set_alerts_muted(false);
    EXPECT_EQ(handle.toolTip(), plain);
    EXPECT_EQ(handle.grab().toImage(), before);
}

}  // namespace
}  // namespace wvl
