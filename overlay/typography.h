#pragma once

// The two brand fonts that the style sheets name, registered for this process
// only, once.

#include <QString>
#include <QStringList>

#include <array>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace wvl {

inline constexpr std::array<const char*, 2> FONT_FILES = {"CinzelDecorative-Bold.ttf", "Cinzel[wght].ttf"};

// Static cuts of the variable Cinzel: Qt 6.4 ignores the wght axis and would
// fake weight 600 with a synthetic bold. Registered beside the brand fonts and
// left out of the registry, which reports only FONT_FILES.
inline constexpr std::array<const char*, 1> WEIGHT_INSTANCE_FILES = {"Cinzel-SemiBold.ttf"};

// Font file name -> families Qt reports for it (empty when registering failed),
// in the order of FONT_FILES.
using FontRegistry = std::vector<std::pair<QString, QStringList>>;

// The families recorded for a file, absent when the file is not in the registry.
std::optional<QStringList> families_of(const FontRegistry& registry, const QString& file);

// Registers the fonts of one directory on first use and keeps the result;
// later calls return a copy and neither register again nor retry failures.
class BrandFontSet {
public:
    explicit BrandFontSet(std::filesystem::path directory);
    FontRegistry register_once();

private:
    std::filesystem::path _directory;
    std::optional<FontRegistry> _registry;
};

// The process-wide registry for assets/fonts under the resource root. Also
// makes the Windows UI families resolve on desktops that lack them. GUI thread
// only, after the application object exists.
FontRegistry register_brand_fonts();

}  // namespace wvl
