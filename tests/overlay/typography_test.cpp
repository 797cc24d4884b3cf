/*
 * Checks that the brand font files are shipped, register under the expected families and contain
 * the characters the interface needs. Registration yields an ordered list pairing each file name
 * with its families, and a file that can't be loaded keeps its entry with an empty list. The
 * failure tests build their own BrandFontSet on a temporary folder, apart from the shared
 * registration. Glyph checks go through QRawFont, which exposes the font really chosen.
 */
#include "overlay/typography.h"

#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QRawFont>
#include <QTemporaryDir>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/paths.h"
#include "overlay/platform/desktop.h"

namespace wvl {
namespace {

namespace fs = std::filesystem;

const QString PORTUGUESE = QStringLiteral("ÁÀÂÃÉÊÍÓÔÕÚÜÇáàâãéêíóôõúüç0123456789");
const QString HEADER_SYMBOLS = QStringLiteral("⚙⌃×⋯◈");

fs::path shipped_fonts() { return resource_path("assets/fonts"); }

// Returns the missing characters rather than a yes or no, so a failure names them. It tests one
// UTF-16 unit at a time, which works because the characters in both constants fit in a single
// unit.
QStringList missing_glyphs(const QRawFont& raw, const QString& text) {
    QStringList missing;
    for (QChar c : text)
        if (!raw.supportsCharacter(c)) missing << QString(c);
    return missing;
}

TEST(Typography, ShippedFilesAndLicencesArePresent) {
    for (const char* name : {"CinzelDecorative-Bold.ttf", "Cinzel[wght].ttf", "Cinzel-SemiBold.ttf",
                             "cinzeldecorative-OFL.txt", "cinzel-OFL.txt"})
        EXPECT_TRUE(fs::is_regular_file(shipped_fonts() / name)) << name;
}

TEST(Typography, RegistersEachBrandFileUnderItsOneFamily) {
    FontRegistry registry = register_brand_fonts();
    // Two entries, although three font files are shipped: Cinzel-SemiBold.ttf has no entry of its
    // own.
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0].first, QStringLiteral("CinzelDecorative-Bold.ttf"));
    EXPECT_EQ(registry[0].second, QStringList{QStringLiteral("Cinzel Decorative")});
    EXPECT_EQ(registry[1].first, QStringLiteral("Cinzel[wght].ttf"));
    EXPECT_EQ(registry[1].second, QStringList{QStringLiteral("Cinzel")});
    EXPECT_EQ(register_brand_fonts(), registry);
}

TEST(Typography, BrandFamiliesHaveEveryPortugueseLetterAndDigit) {
    register_brand_fonts();
    for (const char* family : {"Cinzel Decorative", "Cinzel"}) {
        QFont font{QString::fromLatin1(family)};
        font.setPixelSize(24);
        QRawFont raw = QRawFont::fromFont(font);
        ASSERT_TRUE(raw.isValid()) << family;
        // Qt quietly falls back to another font when a family is missing, so the name is checked
        // before the glyph result is believed.
        EXPECT_EQ(raw.familyName(), QLatin1String(family));
        EXPECT_EQ(missing_glyphs(raw, PORTUGUESE), QStringList()) << family;
    }
}

TEST(Typography, MissingFileGetsAnEmptyListAndIsNotRetried) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    fs::path folder = dir.path().toStdString();
    // Only one of the two brand files is copied, so a single run covers both success and failure.
    fs::copy_file(shipped_fonts() / "Cinzel[wght].ttf", folder / "Cinzel[wght].ttf");

    BrandFontSet fonts(folder);
    FontRegistry first = fonts.register_once();
    EXPECT_EQ(families_of(first, QStringLiteral("CinzelDecorative-Bold.ttf")), QStringList());
    EXPECT_EQ(families_of(first, QStringLiteral("Cinzel[wght].ttf")), QStringList{QStringLiteral("Cinzel")});
    // The two failures differ: an empty list means a brand file that didn't load, nullopt a name
    // that isn't in the registry.
    EXPECT_EQ(families_of(first, QStringLiteral("other.ttf")), std::nullopt);

    // The file turning up later changes nothing: the first result is kept.
    fs::copy_file(shipped_fonts() / "CinzelDecorative-Bold.ttf", folder / "CinzelDecorative-Bold.ttf");
    EXPECT_EQ(fonts.register_once(), first);
}

TEST(Typography, UnreadableFontFileGetsAnEmptyList) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    fs::path folder = dir.path().toStdString();
    QFile junk(QString::fromStdString((folder / "CinzelDecorative-Bold.ttf").string()));
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("not a font");
    // Closing writes the buffered bytes to disk, so that registration finds the junk and not an
    // empty file.
    junk.close();
    FontRegistry registry = BrandFontSet(folder).register_once();
    EXPECT_EQ(families_of(registry, QStringLiteral("CinzelDecorative-Bold.ttf")), QStringList());
    // This file was never created; a missing file and an unreadable one give the same empty list.
    EXPECT_EQ(families_of(registry, QStringLiteral("Cinzel[wght].ttf")), QStringList());
}

TEST(Typography, SymbolFamilyResolvesToAFontWithTheHeaderSymbols) {
    register_brand_fonts();
    QFont font(QStringLiteral("Segoe UI Symbol"));
    font.setPixelSize(19);
    QRawFont raw = QRawFont::fromFont(font);
    ASSERT_TRUE(raw.isValid());
    EXPECT_EQ(missing_glyphs(raw, HEADER_SYMBOLS), QStringList()) << raw.familyName().toStdString();

    QFont text(QStringLiteral("Segoe UI"));
    text.setPixelSize(12);
    QRawFont text_raw = QRawFont::fromFont(text);
    ASSERT_TRUE(text_raw.isValid());
    EXPECT_EQ(missing_glyphs(text_raw, PORTUGUESE), QStringList()) << text_raw.familyName().toStdString();
}

TEST(Typography, EveryStandInListStartsWithAnInstalledFamily) {
    for (const platform::FontStandIn& stand_in : platform::font_stand_ins()) {
        // first() on an empty list is invalid, so this must stop the test before the next check.
        ASSERT_FALSE(stand_in.substitutes.isEmpty()) << stand_in.family.toStdString();
        // Only the first choice has to be installed; later substitutes may be absent.
        EXPECT_TRUE(QFontDatabase::hasFamily(stand_in.substitutes.first()))
            << stand_in.substitutes.first().toStdString();
    }
}

}  // namespace
}  // namespace wvl
