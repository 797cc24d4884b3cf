#pragma once

// The records the worker threads hand to the GUI thread: one struct per kind
// with its fields. The network thread, the update check and the installer
// thread produce them; the client session consumes them. Values that come
// from the server as received (a name, an account, a roster) stay JSON values
// so that nothing about them is decided before the handler reads them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_writer.h"

namespace wvl::events {

// The network link's state: "Conectando...", "Conectado", a refusal or a failure.
struct Connection {
    bool connected = false;
    std::string text;
};
struct ClearRoster {};
// The party the server confirmed; null for the lobby.
struct PartyReady {
    Json party;
};
struct PlayerLeft {
    Json name;
};
// The signed-in account; null when absent.
struct AccountStatus {
    Json account;
};
struct AccountError {
    Json code;
    Json message;
};
// The client's own link figures.
struct Latency {
    std::int64_t rtt_ms = 0;
    std::int64_t avg_rtt_ms = 0;
    std::int64_t jitter_ms = 0;
    double loss_pct = 0.0;
};
struct Roster {
    Json players = Json::array();
    Json party_id;
    Json room_count;
};
struct Offline {
    Json name;
    Json elapsed;
};
struct Reconnected {
    Json name;
};
struct Lagging {
    Json name;
    Json rtt;
};
struct Stable {
    Json name;
    Json rtt;
};
struct ServerDown {};
struct QuitAfterUpdate {};
struct UpdateAvailable {
    std::string version;
    std::string installer_url;
    std::string sha256;
    std::string notes;
};
struct UpdateCurrent {};
struct UpdateError {
    std::string message;
};
// The installer thread's notice that a consented download has begun.
struct DownloadStarted {
    std::string text;
};

using Event = std::variant<Connection, ClearRoster, PartyReady, PlayerLeft, AccountStatus, AccountError, Latency,
                           Roster, Offline, Reconnected, Lagging, Stable, ServerDown, QuitAfterUpdate, UpdateAvailable,
                           UpdateCurrent, UpdateError, DownloadStarted>;

// The kind's name, as the linkcheck tool prints it.
std::string_view type_name(const Event& event);
// The kind's fields as a JSON object, members in their fixed order.
Json fields(const Event& event);
// The event of a kind from its fields (the inverse of `fields`; absent members
// take their defaults). Throws std::invalid_argument for an unknown kind.
Event from_fields(std::string_view type, const Json& fields);

}  // namespace wvl::events

namespace wvl {

using Event = events::Event;

// One result of a worker thread for the GUI. Network-thread records carry the
// generation of the configuration copy they came from; update and installer
// records carry none and are never dropped.
struct EventRecord {
    Event event;
    std::optional<std::int64_t> generation;

    std::string_view type() const { return events::type_name(event); }
    Json fields() const { return events::fields(event); }
};

}  // namespace wvl
