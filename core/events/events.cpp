/*
 * Turns an event into its kind name and a JSON object, and builds it back from them. Both
 * directions go through one list of members per kind, so reading and writing cannot disagree on
 * names or order. The name table is tied to the variant by position: an event's index picks its
 * name, and a name's position picks the alternative to construct.
 */
#include "core/events/events.h"

#include <array>
#include <stdexcept>
#include <type_traits>

namespace wvl::events {

namespace {

// Each kind's members in their fixed order, given to `visit(name, member)`.
template <class E, class V>
void members(E& e, V&& visit) {
    using T = std::remove_const_t<E>;
    // E may be const, when fields reads, or not, when from_fields writes, so the comparison uses
    // the type without const. A kind with no branch visits nothing and its JSON is {}; a new kind
    // with data needs a branch here or its members are silently left out.
    if constexpr (std::is_same_v<T, Connection>) {
        visit("connected", e.connected);
        visit("text", e.text);
    } else if constexpr (std::is_same_v<T, PartyReady>) {
        visit("party", e.party);
    } else if constexpr (std::is_same_v<T, PlayerLeft> || std::is_same_v<T, Reconnected>) {
        visit("name", e.name);
    } else if constexpr (std::is_same_v<T, AccountStatus>) {
        visit("account", e.account);
    } else if constexpr (std::is_same_v<T, AccountError>) {
        visit("code", e.code);
        visit("message", e.message);
    } else if constexpr (std::is_same_v<T, Latency>) {
        visit("rtt_ms", e.rtt_ms);
        visit("avg_rtt_ms", e.avg_rtt_ms);
        visit("jitter_ms", e.jitter_ms);
        visit("loss_pct", e.loss_pct);
    } else if constexpr (std::is_same_v<T, Roster>) {
        visit("players", e.players);
        visit("party_id", e.party_id);
        visit("room_count", e.room_count);
    } else if constexpr (std::is_same_v<T, Offline>) {
        visit("name", e.name);
        visit("elapsed", e.elapsed);
    } else if constexpr (std::is_same_v<T, Lagging> || std::is_same_v<T, Stable>) {
        visit("name", e.name);
        visit("rtt", e.rtt);
    } else if constexpr (std::is_same_v<T, UpdateAvailable>) {
        visit("version", e.version);
        visit("installer_url", e.installer_url);
        visit("sha256", e.sha256);
        visit("notes", e.notes);
    } else if constexpr (std::is_same_v<T, UpdateError>) {
        visit("message", e.message);
    } else if constexpr (std::is_same_v<T, DownloadStarted>) {
        visit("text", e.text);
    }
}

// In the order of the variant's alternatives.
constexpr std::array<std::string_view, std::variant_size_v<Event>> TYPE_NAMES = {
    "connection",     "clear_roster", "party_ready",      "player_left",       "account_status",
    "account_error",  "latency",      "roster",           "offline",           "reconnected",
    "lagging",        "stable",       "server_down",      "quit_after_update", "update_available",
    "update_current", "update_error", "download_started",
};

// Turns a run-time index into a compile-time one by trying I = 0, 1, 2 and so on: index 2 fails
// twice, then constructs PartyReady with its defaults. An index equal to the variant's size runs
// past the last alternative and throws.
template <std::size_t I = 0>
Event make_event(std::size_t index) {
    if constexpr (I < std::variant_size_v<Event>) {
        if (index == I) return Event(std::in_place_index<I>);
        return make_event<I + 1>(index);
    } else {
        throw std::invalid_argument("unknown event kind");
    }
}

}  // namespace

std::string_view type_name(const Event& event) { return TYPE_NAMES[event.index()]; }

// Json is an ordered type, so the object keeps the order in which members visits.
Json fields(const Event& event) {
    Json out = Json::object();
    std::visit([&](const auto& e) { members(e, [&](const char* name, const auto& value) { out[name] = value; }); },
               event);
    return out;
}

Event from_fields(std::string_view type, const Json& fields) {
    // A linear search; an unknown name leaves index at the table's size, which make_event answers
    // with std::invalid_argument.
    std::size_t index = 0;
    while (index < TYPE_NAMES.size() && TYPE_NAMES[index] != type) ++index;
    Event event = make_event(index);
    std::visit(
        [&](auto& e) {
            members(e, [&](const char* name, auto& value) {
                // An absent member keeps the default from make_event. A present one must convert:
                // null is fine for a Json member, but for a std::string the library throws its
                // type error.
                if (auto it = fields.find(name); it != fields.end()) it->get_to(value);
            });
        },
        event);
    return event;
}

}  // namespace wvl::events
