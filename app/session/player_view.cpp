/*
 * Turns the JSON of a roster into the finished texts and link values a card displays. read_roster
 * checks the list and passes each element to player_view, which reads the fields through truth,
 * number and whole. Those three give false or zero for a missing or unusable field, so the
 * explicit checks reject only a roster that is no list and an entry that is no object or lacks a
 * name. One rejected entry ends the whole read, and the views built so far are dropped.
 */
#include "app/session/player_view.h"

#include <cmath>
#include <stdexcept>

#include "core/number_text.h"

namespace wvl {

QString json_text(const Json& value) {
    return value.is_string() ? QString::fromStdString(value.get<std::string>()) : QString::fromStdString(value.dump());
}

QString json_text_or(const Json& value, const char* fallback) {
    return value.is_null() ? QString::fromUtf8(fallback) : json_text(value);
}

long long json_whole(const Json& value) {
    if (!value.is_number()) return 0;
    // Integers skip the double below, which would round values beyond 2^53.
    if (value.is_number_integer()) return value.get<long long>();
    const double number = value.get<double>();
    return std::isfinite(number) ? static_cast<long long>(std::trunc(number)) : 0;
}

namespace {

// Only emptiness counts for text and containers: "", [] and {} are false, while the string "false"
// is true.
bool truth(const Json& player, const char* key) {
    auto it = player.find(key);
    if (it == player.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    if (it->is_string()) return !it->get_ref<const std::string&>().empty();
    return !it->empty();
}

double number(const Json& player, const char* key) {
    auto it = player.find(key);
    if (it == player.end() || !it->is_number()) return 0.0;
    return it->get<double>();
}

long long whole(const Json& player, const char* key) {
    auto it = player.find(key);
    return it == player.end() ? 0 : json_whole(*it);
}

}  // namespace

PlayerView player_view(const Json& player) {
    // The key has to exist before the const lookup below, which must not be used with an absent
    // one. Its type is free: a name of 7 is shown as "7".
    if (!player.is_object() || !player.contains("name")) throw std::invalid_argument("roster entry without a name");
    PlayerView view;
    view.name = json_text(player["name"]);
    const bool online = truth(player, "online");
    const bool lagging = truth(player, "lagging");
    QString word;
    // Being offline wins over lagging: an entry with both gets the critical colour, though
    // view.lagging still records the flag.
    if (!online) {
        view.colour_key = QStringLiteral("critical");
        word = QStringLiteral("Sem sinal");
    } else if (lagging) {
        view.colour_key = QStringLiteral("warning");
        word = QStringLiteral("Conexão instável");
    } else {
        view.colour_key = QStringLiteral("green");
        word = QStringLiteral("Online");
    }
    view.summary = QString(view.name).replace(QLatin1Char('&'), QStringLiteral("&&"));
    view.accessible_name = view.name + QStringLiteral(": detalhes da conexão");
    view.online = online;
    view.lagging = lagging;
    view.rtt_ms = whole(player, "rtt_ms");
    // The same slot shows the time since last seen for an offline player; view.rtt_ms keeps the
    // round trip either way.
    const long long ms = online ? view.rtt_ms : whole(player, "last_seen_ms");
    view.state = QStringLiteral("●  %1    ·    %2 ms").arg(word).arg(ms);
    const long long uptime = whole(player, "uptime_seconds");
    // A full stop whatever the user's locale: the card's text is fixed.
    const std::string loss = one_decimal_text(number(player, "loss_pct"));
    // Each arg fills the lowest placeholder left, so the calls must follow the numbering. An
    // uptime of 125 seconds ends the text with "2m 5s".
    view.details = QStringLiteral("Média %1 ms  ·  Jitter %2 ms\nAtrasos %3%  ·  Conectado há %4m %5s")
                       .arg(whole(player, "avg_rtt_ms"))
                       .arg(whole(player, "jitter_ms"))
                       .arg(QString::fromLatin1(loss.data(), static_cast<qsizetype>(loss.size())))
                       .arg(uptime / 60)
                       .arg(uptime % 60);
    return view;
}

std::vector<PlayerView> read_roster(const Json& players) {
    if (!players.is_array()) throw std::invalid_argument("roster is not a list");
    std::vector<PlayerView> views;
    views.reserve(players.size());
    for (const Json& player : players) views.push_back(player_view(player));
    return views;
}

}  // namespace wvl
