#pragma once

// The overlay's palette and its two fixed style sheets.

#include <QString>

#include <array>
#include <stdexcept>
#include <string_view>

namespace wvl {

struct PaletteEntry {
    std::string_view key;
    std::string_view value;  // "#" and six lower-case hexadecimal digits
};

// The named colours that per-widget styles read by key.
class Palette {
public:
    constexpr explicit Palette(std::array<PaletteEntry, 11> entries) : _entries(entries) {}

    // The colour of a key; an unknown key is a programming error and throws
    // std::out_of_range rather than painting a widget in a silent default.
    QString operator[](std::string_view key) const {
        for (const PaletteEntry& entry : _entries)
            if (entry.key == key) return QString::fromLatin1(entry.value.data(), qsizetype(entry.value.size()));
        throw std::out_of_range("no palette colour named " + std::string(key));
    }

    constexpr auto begin() const { return _entries.begin(); }
    constexpr auto end() const { return _entries.end(); }
    constexpr std::size_t size() const { return _entries.size(); }

private:
    std::array<PaletteEntry, 11> _entries;
};

inline constexpr Palette COLORS{{{
    {"background", "#080e0d"},
    {"surface", "#111a17"},
    {"raised", "#17271e"},
    {"field", "#0c140f"},
    {"line", "#304335"},
    {"gold", "#e5c47e"},
    {"text", "#f1ebdd"},
    {"muted", "#a0b3a5"},
    {"green", "#a7edb7"},
    {"critical", "#f0948a"},
    {"warning", "#efc474"},
}}};

// Set on the main window and the application: reaches menus, tooltips and
// dialogs of the whole program.
extern const QString DASHBOARD_STYLE;
// Set by the drop notification on itself.
extern const QString TOAST_STYLE;

}  // namespace wvl
