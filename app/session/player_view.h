#pragma once

// What the panel shows of event values and roster entries, read without
// widgets (Qt Core only) so the session and the tests share the rules.

#include <QString>

#include <vector>

#include "core/json_writer.h"

namespace wvl {

// A value as text: a string as it is, anything else as its JSON text.
QString json_text(const Json& value);
// The same, with `fallback` for null.
QString json_text_or(const Json& value, const char* fallback);
// A whole number, any fraction dropped; 0 for anything but a finite number.
long long json_whole(const Json& value);

// The texts a roster entry shows.
struct PlayerView {
    QString name;
    QString summary;          // the name with "&" doubled (no mnemonic)
    QString accessible_name;  // "{name}: detalhes da conexão"
    QString colour_key;       // "critical", "warning" or "green"
    QString state;
    QString details;
    // The link as the roster reports it, for the card's history.
    bool online = false;
    bool lagging = false;
    long long rtt_ms = 0;
};

// Throws std::invalid_argument when the entry is not an object with a name.
PlayerView player_view(const Json& player);

// Every entry of a roster, read before any card changes; throws
// std::invalid_argument for a roster that is not a list or a bad entry.
std::vector<PlayerView> read_roster(const Json& players);

}  // namespace wvl
