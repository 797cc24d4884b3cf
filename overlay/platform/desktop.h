#pragma once

// Desktop facilities the overlay needs from the operating system, one
// implementation file per OS. GUI thread only, after the application exists.

#include <QString>
#include <QStringList>
#include <vector>

namespace wvl::platform {

// A font family that the style sheets name and the families that stand in for
// it where the system lacks it (empty where the system has it).
struct FontStandIn {
    QString family;
    QStringList substitutes;
};

// The stand-ins this desktop uses for the Windows UI families.
std::vector<FontStandIn> font_stand_ins();

// Makes the style sheets' Windows UI families ("Segoe UI", "Segoe UI Symbol")
// resolve to installed families with the same symbols. Safe to call again.
void install_font_stand_ins();

}  // namespace wvl::platform
