/*
 * Checks the style sheets against saved copies, the colour palette and its lookup by key, and the
 * fonts that buttons end up with once the dashboard sheet is applied. Fonts must be registered
 * before a button is polished, or the brand family can't be matched to a real face.
 */
#include "overlay/theme.h"

#include <QApplication>
#include <QFile>
#include <QFontInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QWidget>

#include <gtest/gtest.h>

#include "overlay/typography.h"
#include "tests/support/build_paths.h"

namespace wvl {
namespace {

QString golden(const char* name) {
    // Read from the source tree, so a deliberate change to a sheet needs the same change in its
    // golden file. The file is opened without text mode, so line endings count too.
    QFile file(QString::fromStdString((test::source_dir() / "tests/overlay/golden" / name).string()));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name;
    return QString::fromUtf8(file.readAll());
}

TEST(Theme, StyleSheetsMatchTheirRuleTablesByteForByte) {
    EXPECT_EQ(DASHBOARD_STYLE, golden("dashboard_style.qss"));
    EXPECT_EQ(TOAST_STYLE, golden("toast_style.qss"));
    EXPECT_EQ(DASHBOARD_STYLE.count(QLatin1Char('\n')), 50);  // the leading break and 49 rules
    EXPECT_TRUE(DASHBOARD_STYLE.startsWith(QLatin1String("\nQWidget {")));
}

TEST(Theme, PaletteHasElevenLowerCaseHexColours) {
    EXPECT_EQ(COLORS.size(), 11u);
    QRegularExpression form(QStringLiteral("^#[0-9a-f]{6}$"));
    for (const PaletteEntry& entry : COLORS) EXPECT_TRUE(form.match(COLORS[entry.key]).hasMatch()) << entry.key;
    EXPECT_EQ(COLORS["gold"], QStringLiteral("#e5c47e"));
    EXPECT_EQ(COLORS["critical"], QStringLiteral("#f0948a"));
    // An unknown key must throw, even one that starts with a valid key such as "gold".
    EXPECT_THROW(COLORS["golden"], std::out_of_range);
}

TEST(Theme, ButtonsTakeCinzelUnlessTheirObjectNameRuleSaysOtherwise) {
    register_brand_fonts();
    QWidget window;
    window.setStyleSheet(DASHBOARD_STYLE);
    struct Case {
        const char* object_name;
        const char* family;
    };
    const Case cases[] = {
        {"", "Cinzel"},
        {"primary", "Cinzel"},
        {"createAccount", "Cinzel"},
        {"playerSummary", "Segoe UI"},
        {"quietButton", "Segoe UI"},
        {"iconButton", "Segoe UI Symbol"},
        {"exitButton", "Segoe UI Symbol"},
    };
    for (const Case& c : cases) {
        auto* button = new QPushButton(QStringLiteral("Entrar"), &window);
        button->setObjectName(QLatin1String(c.object_name));
        // Applies the style sheet without showing the window; before this the button may still
        // carry the default font.
        button->ensurePolished();
        // QFont::family() is the family asked for, so these rows hold even where the Segoe fonts
        // aren't installed.
        EXPECT_EQ(button->font().family(), QLatin1String(c.family)) << c.object_name;
    }
}

TEST(Theme, PlainButtonsGetARealSemiBoldCinzel) {
    register_brand_fonts();
    QWidget window;
    window.setStyleSheet(DASHBOARD_STYLE);
    auto* button = new QPushButton(QStringLiteral("Criar PT"), &window);
    button->ensurePolished();
    // QFontInfo describes the font actually matched, unlike QFont, so a fallback or a missing
    // semi-bold face shows up here.
    QFontInfo info(button->font());
    EXPECT_EQ(info.family(), QStringLiteral("Cinzel"));
    EXPECT_EQ(info.weight(), 600);
    EXPECT_EQ(info.styleName(), QStringLiteral("SemiBold"));
}

}  // namespace
}  // namespace wvl
