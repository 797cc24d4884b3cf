#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/session/hud_layout.h"
#include "core/json_writer.h"
#include "core/settings.h"
#include "link/link_settings.h"
#include "protocol/party_request.h"

namespace wvl {

// At most this many players' alerts are kept silent.
inline constexpr std::size_t MAX_MUTED_PLAYERS = 20;

// A master mute of every alert's sound: until a time (Unix seconds, so that
// it survives a restart), or until the user turns the sound back on.
struct AlertMute {
    std::optional<std::int64_t> until;  // absent: until turned back on

    // True while the mute holds at `now_seconds` (wall clock).
    bool holds(double now_seconds) const { return !until || now_seconds < double(*until); }
    bool operator==(const AlertMute&) const = default;
};

// The file's list of muted players: labels as the party server writes player
// names, without duplicates, the first MAX_MUTED_PLAYERS; anything else is
// dropped.
std::vector<std::string> clean_muted_players(const Json& value);
// A whole number of Unix seconds or "until_turned_on"; anything else is absent.
std::optional<AlertMute> read_alert_mute(const Json& value);

// The client's persistent settings. Members stand in the order of the file.
struct ClientConfig {
    std::string player_name;
    std::string room_name = std::string(ROOMS[0]);
    PartyRequest party;
    std::int64_t generation = 0;
    std::string server_host = std::string(DEFAULT_SERVER);
    int server_port = DEFAULT_PORT;
    std::string room_secret;
    std::string auth_mode = "accounts";
    std::string account_email;
    std::string account_password;  // memory only, never written
    double heartbeat_interval = 0.2;
    std::optional<bool> animate_logo;  // absent reads as true
    std::optional<std::string> last_world;
    std::optional<std::string> last_hunt;
    HudLayout hud_layout;
    std::optional<bool> paused;
    // Alert control; written after every other key, and only when set, so a
    // file without them keeps its exact bytes.
    std::vector<std::string> muted_players;
    std::optional<AlertMute> alerts_muted_until;

    // Sets the keys that the release fixes whatever the file says.
    void force_release_keys();
    // Every key but the password, in file order.
    Json to_file_json() const;
    bool operator==(const ClientConfig&) const = default;
};

// Reads config.json with every sanitising rule; a missing, unreadable or
// malformed file gives the defaults.
ClientConfig load_config_file(const std::filesystem::path& path);

// The exact bytes of config.json for a record.
std::string config_file_text(const ClientConfig& config);

// Replaces config.json atomically; throws std::system_error on failure.
void save_config_file(const ClientConfig& config, const std::filesystem::path& path);

// What the network thread needs of a record.
LinkSettings link_settings(const ClientConfig& config);

// Throws ValidationError when the record cannot be used for a connection.
void validate_client(const ClientConfig& config);

// Owns the record for the GUI thread and hands consistent copies to the
// network thread. Only the GUI thread changes the record, always through
// replace or modify, so its own reads through record() need no lock.
class ConfigStore {
public:
    explicit ConfigStore(ClientConfig initial = {}) : _record(std::move(initial)) {}

    const ClientConfig& record() const { return _record; }

    void replace(ClientConfig next) {
        std::lock_guard lock(_mutex);
        _record = std::move(next);
    }

    template <class Change>
    void modify(Change&& change) {
        std::lock_guard lock(_mutex);
        change(_record);
    }

    // A whole, independent copy with the release's server, port and mode.
    ClientConfig get_config() const {
        ClientConfig copy;
        {
            std::lock_guard lock(_mutex);
            copy = _record;
        }
        copy.force_release_keys();
        return copy;
    }

private:
    mutable std::mutex _mutex;
    ClientConfig _record;
};

}  // namespace wvl
