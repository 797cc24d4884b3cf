#include "overlay/platform/desktop.h"

#include <QFont>

namespace wvl::platform {

std::vector<FontStandIn> font_stand_ins() {
    // Noto Sans is the closest open match for Segoe UI's text; DejaVu Sans
    // carries the header symbols (⚙ ⌃ × ⋯ ◈) that Noto Sans lacks.
    return {
        {QStringLiteral("Segoe UI"), {QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans")}},
        {QStringLiteral("Segoe UI Symbol"), {QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans Symbols")}},
    };
}

void install_font_stand_ins() {
    for (const FontStandIn& stand_in : font_stand_ins()) {
        // Replace rather than append, so a second call leaves the list as it was.
        QFont::removeSubstitutions(stand_in.family);
        QFont::insertSubstitutions(stand_in.family, stand_in.substitutes);
    }
}

}  // namespace wvl::platform
