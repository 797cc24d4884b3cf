/*
 * Runs tables of cases through the functions that choose a screen for a point, fit a rectangle
 * into an area and place a panel next to the handle. The tables use an invented desk of three
 * monitors, so the results don't depend on the real display; only one test asks Qt for its
 * screens. Much of the arithmetic turns on QRect's inclusive edges: the last column is x + width -
 * 1. Negative coordinates appear throughout because monitors can lie left of or above the primary.
 */
#include "overlay/screen_geometry.h"

#include <QGuiApplication>
#include <QScreen>

#include <ostream>

#include <gtest/gtest.h>

// GoogleTest finds PrintTo through the namespace of its argument, so the overload must sit where
// QRect is declared. The Qt macros open that namespace when Qt was built with one and expand to
// nothing otherwise.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << "x" << r.height() << ")";
}
QT_END_NAMESPACE

namespace wvl {
namespace {

// Primary 1920x1040 at the origin, a second monitor left of it reaching above,
// a third right of the primary after a 99 px gap.
const QRect PRIMARY(0, 0, 1920, 1040);
// Covers columns -1280 to -1 and rows -200 to 823, so it touches the primary with no gap.
const QRect LEFT(-1280, -200, 1280, 1024);
const QRect RIGHT(2019, 0, 1600, 900);
// The order matters: on equal distance or overlap the first area listed wins.
const QList<QRect> DESK = {PRIMARY, LEFT, RIGHT};

struct AreaCase {
    const char* name;
    QPoint point;
    QList<QRect> areas;
    QRect expected;
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const AreaCase& c, std::ostream* os) { *os << c.name; }

class ScreenArea : public ::testing::TestWithParam<AreaCase> {};

TEST_P(ScreenArea, PicksContainingOrNearestArea) {
    const AreaCase& c = GetParam();
    // An area that contains the point wins; otherwise the smallest squared distance to an area's
    // edge pixels does. At x = 1969 the primary's last column 1919 and the right monitor's first
    // column 2019 are both 50 away, so list order decides. For (100, -900) the left monitor is
    // 101² + 700² = 500201 away and the primary 900² = 810000. An empty list gives a null
    // rectangle.
    EXPECT_EQ(screen_area(c.point, c.areas), c.expected) << c.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ScreenArea,
    ::testing::Values(
        AreaCase{"inside primary", {500, 500}, DESK, PRIMARY},
        AreaCase{"last column belongs to the area", {1919, 10}, DESK, PRIMARY},
        AreaCase{"last row belongs to the area", {10, 1039}, DESK, PRIMARY},
        AreaCase{"negative origin", {-1280, -200}, DESK, LEFT},
        AreaCase{"one past the left monitor's right edge", {0, -100}, DESK, LEFT},
        // x = 1920 is one column right of the primary: distance 1 to it, 99² to RIGHT.
        AreaCase{"one past the primary's right edge", {1920, 10}, DESK, PRIMARY},
        AreaCase{"gap nearer the right monitor", {2000, 10}, DESK, RIGHT},
        AreaCase{"gap at equal distance gives the first listed", {1969, 10}, DESK, PRIMARY},
        AreaCase{"equal distance, other order", {1969, 10}, (QList<QRect>{RIGHT, PRIMARY}), RIGHT},
        AreaCase{"beyond every monitor", {5000, 5000}, DESK, RIGHT},
        AreaCase{"above everything: 101²+700² beats 900²", {100, -900}, DESK, LEFT},
        AreaCase{"diagonal distance is squared", {-1290, 830}, DESK, LEFT},
        AreaCase{"overlap gives the first listed", {50, 50}, (QList<QRect>{QRect(0, 0, 100, 100), QRect(40, 40, 100, 100)}),
                 QRect(0, 0, 100, 100)},
        AreaCase{"overlap gives the first listed, reversed", {50, 50},
                 (QList<QRect>{QRect(40, 40, 100, 100), QRect(0, 0, 100, 100)}), QRect(40, 40, 100, 100)},
        AreaCase{"no area at all", {0, 0}, {}, QRect()}));
// clang-format on

TEST(ScreenAreaDefault, UsesTheScreensAvailableGeometry) {
    QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    EXPECT_EQ(screen_area(primary->availableGeometry().center()), primary->availableGeometry());
    ASSERT_FALSE(screen_areas().isEmpty());
    // The list keeps Qt's screen order, which also settles ties between areas.
    EXPECT_EQ(screen_areas().first(), QGuiApplication::screens().first()->availableGeometry());
}

struct FitCase {
    const char* name;
    QRect rect;
    QRect area;
    QRect expected;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class FitRect : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitRect, ShrinksAndMovesTheLeast) {
    const FitCase& c = GetParam();
    // The size is cut to the area first, then the rectangle moves only as far as it must. A 96 px
    // box at x = -50 in WEST would end on column 45, so it moves to -96 and ends on -1. Cutting
    // first matters for oversized input: 4000 px wide becomes 1920, which then fits only at x = 0.
    EXPECT_EQ(fit_rect(c.rect, c.area), c.expected) << c.name;
}

const QRect WEST(-800, 0, 800, 600);  // its right column is -1

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, FitRect,
    ::testing::Values(
        FitCase{"left of a negative area", {-850, 10, 96, 96}, WEST, {-800, 10, 96, 96}},
        FitCase{"over the right edge ends on the last column", {-50, 10, 96, 96}, WEST, {-96, 10, 96, 96}},
        FitCase{"flush with the right edge stays", {-96, 10, 96, 96}, WEST, {-96, 10, 96, 96}},
        FitCase{"below the bottom", {100, 590, 96, 96}, WEST.translated(1000, 0), {200, 504, 96, 96}},
        FitCase{"above the top of a raised area", {10, -500, 50, 50}, LEFT, {-50, -200, 50, 50}},
        FitCase{"inside stays", {100, 100, 50, 50}, PRIMARY, {100, 100, 50, 50}},
        FitCase{"wider than the area", {-3000, 100, 4000, 50}, PRIMARY, {0, 100, 1920, 50}},
        FitCase{"taller than the area", {10, 2000, 50, 5000}, PRIMARY, {10, 0, 50, 1040}},
        FitCase{"larger than the area becomes the area", {-5, -5, 9000, 9000}, LEFT, LEFT}));
// clang-format on

struct AnchorCase {
    const char* name;
    QRect icon;
    QSize size;
    QRect area;
    // A value is a position already chosen for the panel; nullopt hangs the panel from the icon.
    std::optional<QPoint> position;
    QRect expected;
};

void PrintTo(const AnchorCase& c, std::ostream* os) { *os << c.name; }

class AnchoredPanel : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(AnchoredPanel, HangsBelowAboveOrAtThePlacedPosition) {
    const AnchorCase& c = GetParam();
    // Without a position the panel is centred under the icon. It goes above only when it would
    // pass the bottom: from row 107 a height of 933 ends on row 1039 and stays. With the icon at y
    // = 500, a height of 438 would start at 603 and end on 1040, so it moves to 500 - 8 - 438 =
    // 54, leaving 8 free rows instead of 7. The result is then fitted to the area. A given
    // position skips the above rule and is only fitted: (1800, 900) becomes (1460, 540).
    EXPECT_EQ(anchored_panel(c.icon, c.size, c.area, c.position), c.expected) << c.name;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, AnchoredPanel,
    ::testing::Values(
        // Handle centre x = 912 + 47 = 959; 959 - 230 = 729; 4 + 96 + 7 free rows = 107.
        AnchorCase{"below with 7 free rows", {912, 4, 96, 96}, {460, 500}, PRIMARY, std::nullopt, {729, 107, 460, 500}},
        AnchorCase{"exactly reaching the bottom stays below", {912, 4, 96, 96}, {460, 933}, PRIMARY, std::nullopt,
                   {729, 107, 460, 933}},
        AnchorCase{"one row more goes above", {912, 500, 96, 96}, {460, 438}, PRIMARY, std::nullopt,
                   {729, 54, 460, 438}},
        AnchorCase{"at the bottom of the screen goes above", {912, 940, 96, 96}, {460, 500}, PRIMARY, std::nullopt,
                   {729, 432, 460, 500}},
        AnchorCase{"odd width halves down", {0, 0, 11, 11}, {101, 10}, QRect(-500, 0, 1000, 100), std::nullopt,
                   {-45, 18, 101, 10}},
        AnchorCase{"centred panel fitted at the left edge", {-1280, -200, 64, 64}, {460, 300}, LEFT, std::nullopt,
                   {-1280, -129, 460, 300}},
        AnchorCase{"fits neither way: pushed down over the handle", {100, 300, 96, 96}, {460, 700}, QRect(0, 0, 800, 800),
                   std::nullopt, {0, 0, 460, 700}},
        AnchorCase{"placed position wins", {912, 940, 96, 96}, {460, 500}, PRIMARY, QPoint(100, 100),
                   {100, 100, 460, 500}},
        AnchorCase{"placed position off the area is fitted, no above rule", {912, 4, 96, 96}, {460, 500}, PRIMARY,
                   QPoint(1800, 900), {1460, 540, 460, 500}}));
// clang-format on

TEST(HalfDown, RoundsTowardsMinusInfinity) {
    EXPECT_EQ(half_down(7), 3);
    // Plain C++ division rounds towards zero and would give -3. Rounding down keeps halves
    // consistent on both sides of the origin.
    EXPECT_EQ(half_down(-7), -4);
    EXPECT_EQ(half_down(-8), -4);
    EXPECT_EQ(half_down(0), 0);
}

}  // namespace
}  // namespace wvl
