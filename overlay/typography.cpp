/*
 * Loads the font files into Qt and records the families each one yields. register_brand_fonts owns
 * the single process-wide set, so its first call does the work and later ones copy the stored
 * result.
 */
#include "overlay/typography.h"
#include "overlay/qt_text.h"

#include <QFontDatabase>

#include "core/paths.h"
#include "overlay/platform/desktop.h"

namespace wvl {
namespace {

int add_font(const std::filesystem::path& file) { return QFontDatabase::addApplicationFont(qt_path(file)); }

}  // namespace

std::optional<QStringList> families_of(const FontRegistry& registry, const QString& file) {
    for (const auto& [name, families] : registry)
        if (name == file) return families;
    return std::nullopt;
}

BrandFontSet::BrandFontSet(std::filesystem::path directory) : _directory(std::move(directory)) {}

FontRegistry BrandFontSet::register_once() {
    if (_registry) return *_registry;
    FontRegistry registry;
    for (const char* name : FONT_FILES) {
        int id = add_font(_directory / name);
        QStringList families;
        // A failed load returns -1; the file still gets an entry, with no families, so the
        // registry keeps one per FONT_FILES name.
        if (id >= 0) families = QFontDatabase::applicationFontFamilies(id);
        registry.emplace_back(QString::fromLatin1(name), families);
    }
    for (const char* name : WEIGHT_INSTANCE_FILES) add_font(_directory / name);
    _registry = registry;
    return registry;
}

FontRegistry register_brand_fonts() {
    static BrandFontSet brand_fonts(resource_path("assets/fonts"));
    // The static initialiser limits this to one run; the comma gives the void call a value to
    // store.
    static const bool stand_ins = (platform::install_font_stand_ins(), true);
    (void)stand_ins;
    return brand_fonts.register_once();
}

}  // namespace wvl
