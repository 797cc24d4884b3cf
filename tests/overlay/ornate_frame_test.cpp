/*
 * Checks how large the frame's corner ornament is drawn, when its scaled copy is made, and how the
 * frame looks inside a styled window. Painting is what produces the scaled copy, so the tests call
 * grab(), which paints a widget without needing it on screen. The shell test also saves its
 * picture to the build folder. A final test loads the brand images and the window icon from disk
 * and checks their sizes and transparency.
 */
#include "overlay/ornate_frame.h"

#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "overlay/brand_paint.h"
#include "overlay/theme.h"
#include "overlay/typography.h"
#include "tests/support/build_paths.h"

namespace wvl {
namespace {

TEST(OrnateFrame, CornerIsAThirdOfTheShorterSideUpTo142) {
    struct Case {
        QSize frame;
        int corner;
    };
    // Integer division drops the remainder: 301 / 3 gives 100 and 425 / 3 gives 141. 426 is the
    // first side to reach the cap of 142, and a 2 px side gives 0, so the size can be zero for
    // tiny frames.
    for (Case c : {Case{{300, 300}, 100}, Case{{301, 302}, 100}, Case{{460, 300}, 100}, Case{{426, 426}, 142},
                   Case{{1000, 900}, 142}, Case{{425, 900}, 141}, Case{{2, 2}, 0}})
        EXPECT_EQ(OrnateFrame::corner_size(c.frame), c.corner) << c.frame.width() << "x" << c.frame.height();
}

TEST(OrnateFrame, OrnamentHasAlphaAndIsScaledOnceForTheCornerSize) {
    OrnateFrame frame;
    ASSERT_FALSE(frame.corner().isNull());
    EXPECT_TRUE(frame.corner().hasAlphaChannel());
    // Still null because nothing has been painted yet.
    EXPECT_TRUE(frame.scaled_corner().isNull());
    frame.resize(300, 300);
    frame.grab();
    EXPECT_EQ(frame.scaled_corner().width(), 100);
    frame.resize(600, 500);
    frame.grab();
    // The shorter side is 500 and 500 / 3 = 166, which the cap cuts to 142. The copy made for 100
    // px must not be reused here.
    EXPECT_EQ(frame.scaled_corner().width(), 142);
}

// The panel's shell with the dashboard style, saved for a person to look at.
TEST(OrnateFrame, ShellGrabShowsOutlineCornersAndDiamonds) {
    register_brand_fonts();
    QWidget window;
    // Without this the grab would start from an opaque background, and the corner pixel checked
    // below could not be clear.
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.setStyleSheet(DASHBOARD_STYLE);
    // The parent owns the child widgets and layouts made with new here, and deletes them when
    // `window` goes out of scope.
    auto* shell = new OrnateFrame(&window);
    // Style sheets pick out single widgets by object name, so changing this name can change which
    // rules apply.
    shell->setObjectName(QStringLiteral("shell"));
    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(shell);
    auto* inner = new QVBoxLayout(shell);
    inner->setContentsMargins(28, 28, 28, 28);
    auto* title = new QLabel(QStringLiteral("Warvel"), shell);
    title->setObjectName(QStringLiteral("title"));
    title->setAlignment(Qt::AlignCenter);
    inner->addWidget(title);
    auto* caption = new QLabel(QStringLiteral("ÁÉÍÓÚ ãõ ç · 0123456789"), shell);
    caption->setAlignment(Qt::AlignCenter);
    inner->addWidget(caption);
    inner->addStretch();
    window.resize(460, 560);
    window.show();

    QImage image = window.grab().toImage();
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);  // outside the rounded border
    // 230 is half of the 460 px window width; the sample point must move if that size changes.
    QRgb diamond = image.pixel(230, 13);      // the top diamond's green fill
    // qRgb sets alpha to 255, so this also demands that the fill be fully opaque.
    EXPECT_EQ(diamond, qRgb(0x24, 0x73, 0x4b));
    const QString grabs = QString::fromStdString((test::build_dir() / "tests/overlay/grabs").string());
    QDir().mkpath(grabs);
    EXPECT_TRUE(image.save(grabs + QStringLiteral("/ornate-frame.png")));
}

}  // namespace
}  // namespace wvl

namespace wvl {
namespace {

// The shipped brand images load at the sizes they were drawn for; the window
// icon holds every size from 16 to 256 px.
TEST(BrandImages, LoadWithAlphaAtTheirDrawnSizes) {
    struct Case {
        const char* file;
        QSize size;
    };
    for (Case c : {Case{"warvel-logo.png", {384, 384}}, Case{"warvel-emblem.png", {384, 384}},
                   Case{"ornamento-canto.png", {284, 284}}}) {
        QImage image(asset_path(c.file));
        ASSERT_FALSE(image.isNull()) << c.file;
        EXPECT_EQ(image.size(), c.size) << c.file;
        EXPECT_TRUE(image.hasAlphaChannel()) << c.file;
        // An alpha channel alone doesn't prove transparency; a clear corner pixel does.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << c.file;
    }
    // Qt reads .ico files through an image format plugin, so this also fails when that plugin
    // isn't available to the tests.
    QIcon icon(QString::fromStdString(resource_path("warvel.ico").string()));
    QList<QSize> sizes = icon.availableSizes();
    for (QSize size : {QSize(16, 16), QSize(32, 32), QSize(48, 48), QSize(256, 256)})
        EXPECT_TRUE(sizes.contains(size)) << size.width();
}

}  // namespace
}  // namespace wvl
