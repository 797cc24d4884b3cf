/*
 * Builds real handle windows and checks their flags, their placement on the primary screen, and
 * how clicks, show, hide and drags reach the callback and the logo animation. Expected positions
 * are worked out from the live screen geometry, so they don't depend on one display size. Dragging
 * is simulated by emitting the drag object's signals directly, without mouse events. The last test
 * renders the handle to images and needs the loop paused before it sets a blend by hand. It also
 * changes the application-wide style sheet, which it clears at the end.
 */
#include "overlay/hud_handle.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSequentialAnimationGroup>

#include <gtest/gtest.h>

#include "overlay/logo_motion.h"
#include "overlay/theme.h"
#include "overlay/typography.h"
#include "overlay/window_drag.h"
#include "tests/support/build_paths.h"

namespace wvl {
namespace {

QRect primary_area() { return QGuiApplication::primaryScreen()->availableGeometry(); }

QString grab_path(const QString& name) {
    const QString folder = QString::fromStdString((test::build_dir() / "tests/overlay/grabs").string());
    // mkpath creates missing parent folders and also succeeds when the folder is already there, so
    // each grab can call this.
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name;
}

TEST(HudHandle, IsAFramelessToolWindowThatNeverTakesFocus) {
    HudHandle handle([] {});
    Qt::WindowFlags flags = handle.windowFlags();
    EXPECT_TRUE(handle.isWindow());
    // Window types share bits: Qt::Tool contains the bit of Qt::Window, so a plain `flags &
    // Qt::Tool` would be non-zero for an ordinary window too. Only the whole masked value tells
    // them apart.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(handle.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(handle.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_FALSE(handle.autoFillBackground());
    EXPECT_TRUE(handle.isFlat());
    EXPECT_EQ(handle.focusPolicy(), Qt::NoFocus);
    EXPECT_EQ(handle.accessibleName(), QStringLiteral("Abrir/recolher Warvel"));
    EXPECT_EQ(handle.toolTip(),
              QStringLiteral("Clique para abrir · Arraste para mover\nBotão direito: tamanho e posição"));
    EXPECT_TRUE(handle.styleSheet().contains(QStringLiteral("font: bold 22px \"Segoe UI\";")));
    EXPECT_FALSE(handle.brand_icon().isNull());
    EXPECT_FALSE(handle.compact_icon().isNull());
    EXPECT_TRUE(handle.text().isEmpty());
    EXPECT_EQ(handle.drag()->window(), &handle);
}

TEST(HudHandle, NewHandleSitsAtTheTopCentreOfThePrimaryScreen) {
    HudHandle handle([] {});
    QRect area = primary_area();
    EXPECT_EQ(handle.size(), QSize(96, 96));
    // On a 1920 px wide area starting at x = 0 this gives (1920 - 96) / 2 = 912, with a 4 px gap
    // at the top.
    EXPECT_EQ(handle.pos(), QPoint(area.x() + (area.width() - 96) / 2, area.y() + 4));
}

TEST(HudHandle, SavedPositionsArePulledOntoTheScreen) {
    QRect area = primary_area();
    struct Case {
        const char* name;
        QPoint saved;
        QPoint expected;
    };
    // QRect::bottomRight() is the last pixel inside the area, hence 95 and not 96: with a last
    // column of 1919 the handle starts at 1824 and covers 1824 to 1919.
    const Case cases[] = {
        {"inside stays", area.topLeft() + QPoint(10, 20), area.topLeft() + QPoint(10, 20)},
        {"partly off the left", area.topLeft() + QPoint(-40, 20), area.topLeft() + QPoint(0, 20)},
        {"off the bottom right", area.bottomRight() - QPoint(10, 10), area.bottomRight() - QPoint(95, 95)},
        {"far away on no screen", QPoint(-90000, -90000), area.topLeft()},
    };
    for (const Case& c : cases) {
        HudHandle handle([] {}, 96, c.saved);
        EXPECT_EQ(handle.pos(), c.expected) << c.name;
    }
}

TEST(HudHandle, ResetAndSizeChanges) {
    // Starts away from the default size and position, so that both later changes can be seen.
    HudHandle handle([] {}, 128, primary_area().topLeft() + QPoint(7, 200));
    EXPECT_EQ(handle.size(), QSize(128, 128));
    handle.set_logo_size(64);
    // Equal minimum and maximum sizes keep a layout or the window manager from stretching the
    // square.
    EXPECT_EQ(handle.minimumSize(), QSize(64, 64));
    EXPECT_EQ(handle.maximumSize(), QSize(64, 64));
    EXPECT_EQ(handle.iconSize(), QSize(64, 64));
    handle.reset_position();
    QRect area = primary_area();
    // Centring has to use the current 64 px, not the 128 px given at construction: on a 1920 px
    // area x is 928, not 896.
    EXPECT_EQ(handle.pos(), QPoint(area.x() + (area.width() - 64) / 2, area.y() + 4));
}

TEST(HudHandle, ClickTogglesAndShowingDrivesTheMotion) {
    int toggles = 0;
    HudHandle handle([&] { ++toggles; });
    handle.click();
    EXPECT_EQ(toggles, 1);
    // A click runs the callback but doesn't mark the logo as visible; only showing the handle does
    // that.
    EXPECT_FALSE(handle.motion()->visible());
    handle.show();
    EXPECT_TRUE(handle.motion()->visible());
    EXPECT_EQ(handle.motion()->sequence()->state(), QAbstractAnimation::Running);
    handle.set_animation_enabled(false);
    EXPECT_EQ(handle.motion()->sequence()->state(), QAbstractAnimation::Stopped);
    // The loop is allowed to run again first, so that the Stopped state checked below comes from
    // hiding and not from the disabled setting.
    handle.set_animation_enabled(true);
    handle.hide();
    EXPECT_FALSE(handle.motion()->visible());
    EXPECT_EQ(handle.motion()->sequence()->state(), QAbstractAnimation::Stopped);
}

TEST(HudHandle, DragPausesTheLogoBeforeTheWindowHearsOfIt) {
    HudHandle handle([] {});
    handle.show();
    QAbstractAnimation::State seen = QAbstractAnimation::Running;
    // Direct connections run in the order they were made. This one is made after the
    // constructor's, so reading Paused here proves that the handle had already paused the loop.
    QObject::connect(handle.drag(), &WindowDrag::started, [&] { seen = handle.motion()->sequence()->state(); });
    emit handle.drag()->started();
    EXPECT_EQ(seen, QAbstractAnimation::Paused);
    EXPECT_TRUE(handle.motion()->dragging());
    emit handle.drag()->finished();
    EXPECT_EQ(handle.motion()->sequence()->state(), QAbstractAnimation::Running);
}

// Paints the logo, the emblem and a half-way blend at each handle size and
// saves the grabs for a person to look at.
TEST(HudHandle, GrabsKeepAlphaAndShowBothMarks) {
    static_cast<QApplication*>(QCoreApplication::instance())->setStyleSheet(DASHBOARD_STYLE);
    register_brand_fonts();
    HudHandle handle([] {});
    handle.show();
    for (int size : ICON_SIZES) {
        handle.set_logo_size(size);
        for (auto [name, blend] : {std::pair{"logo", 0.0}, std::pair{"mid", 0.5}, std::pair{"emblem", 1.0}}) {
            // A running loop would overwrite the blend set on the next line before the grab is
            // taken.
            handle.motion()->sequence()->pause();
            handle.motion()->set_blend(blend);
            QImage image = handle.grab().toImage();
            // A grab is measured in device pixels, so the logical size is scaled by the pixel
            // ratio before comparing.
            ASSERT_EQ(image.size(), QSize(size, size) * image.devicePixelRatio());
            EXPECT_TRUE(image.hasAlphaChannel());
            // The 191 expected below for the half-way blend is 0.5 + 0.5 × 0.5 = 0.75 coverage,
            // and 0.75 × 255 = 191.25. A cross-fade that kept the centre solid would give 255.
            EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << name << size;  // clear corner
            // Solid centre; half-way each mark is drawn at half opacity over the other.
            EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), blend == 0.5 ? 191 : 255) << name << size;
            const QString file = grab_path(QStringLiteral("handle-%1-%2.png").arg(QLatin1String(name)).arg(size));
            EXPECT_TRUE(image.save(file)) << file.toStdString();
        }
    }
    // The sheet belongs to the application object and would otherwise still style the widgets of
    // later tests.
    static_cast<QApplication*>(QCoreApplication::instance())->setStyleSheet(QString());
}

}  // namespace
}  // namespace wvl
