/*
 * Turns member changes into log lines, spaced per member by LinePace. note() builds a subject from
 * the party code and player name and asks whether a line may go out now; flush() writes the counts
 * that no later line has reported, so it has to be called from time to time.
 */
#include "server/party/news_log.h"

#include <chrono>

#include "server/party/sign_in.h"

namespace wvl::party {

namespace {

Millis steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How a member's news reads in the log.
std::string news_text(const Json& message) {
    std::string type = text_member(message, "type");
    if (type.starts_with("player_")) type.erase(0, 7);
    for (const char* figure : {"rtt_ms", "elapsed_ms"}) {
        auto it = message.find(figure);
        if (it != message.end() && it->is_number_integer())
            type += std::string(" (") + figure + " " + std::to_string(it->get<std::int64_t>()) + ")";
    }
    return type;
}

}  // namespace

void NewsLog::note(const PartyDetails& party, const Json& message) {
    const std::string subject = "party " + party.code + ": " + quoted_text(text_member(message, "player_name"));
    auto held = _pace.admit(subject, steady_ms());
    // Empty means this line is held back; a count of 0 still writes it, only without the suffix.
    if (!held) return;
    std::string line = subject + " " + news_text(message);
    if (*held) line += " (" + std::to_string(*held) + " earlier changes not logged)";
    _log.line(0, line);
}

void NewsLog::flush() {
    for (const auto& [subject, held] : _pace.overdue(steady_ms()))
        _log.line(0, subject + ": " + std::to_string(held) + " more changes not logged");
}

}  // namespace wvl::party
