/*
 * Converts the client's settings between the configuration file, the in-memory record and the form
 * the link uses. Loading starts from the defaults and takes over keys one by one, so one bad value
 * costs its own setting and not the others. Saving builds the whole text from the record and then
 * replaces the file. The fixed server keys are set again after loading, and the password stays out
 * of the file.
 */
#include "app/session/client_config.h"

#include <algorithm>

#include "core/file_read.h"
#include "core/platform/system.h"

namespace wvl {

namespace {

// The file's word for a master mute without an end.
constexpr const char* UNTIL_TURNED_ON = "until_turned_on";

}  // namespace

void ClientConfig::force_release_keys() {
    server_host = std::string(DEFAULT_SERVER);
    server_port = DEFAULT_PORT;
    auth_mode = "accounts";
}

Json ClientConfig::to_file_json() const {
    Json out = Json::object();
    out["player_name"] = player_name;
    out["room_name"] = room_name;
    out["party"] = party.to_json();
    out["generation"] = generation;
    out["server_host"] = server_host;
    out["server_port"] = server_port;
    out["room_secret"] = room_secret;
    out["auth_mode"] = auth_mode;
    out["account_email"] = account_email;
    out["heartbeat_interval"] = heartbeat_interval;
    // An unset optional writes no key, which keeps "never chosen" distinct from an explicit false
    // or an empty string.
    if (animate_logo) out["animate_logo"] = *animate_logo;
    if (last_world) out["last_world"] = *last_world;
    if (last_hunt) out["last_hunt"] = *last_hunt;
    out["hud_layout"] = hud_layout.to_json();
    if (paused) out["paused"] = *paused;
    if (!muted_players.empty()) out["muted_players"] = muted_players;
    // A timed mute is written as a number and an endless one as the word; read_alert_mute turns
    // both back into the same value.
    if (alerts_muted_until) {
        if (alerts_muted_until->until) out["alerts_muted_until"] = *alerts_muted_until->until;
        else out["alerts_muted_until"] = UNTIL_TURNED_ON;
    }
    return out;
}

std::vector<std::string> clean_muted_players(const Json& value) {
    std::vector<std::string> names;
    if (!value.is_array()) return names;
    for (const Json& entry : value) {
        // The limit counts accepted names, so invalid entries and duplicates in the file do not
        // use up a place.
        if (names.size() == MAX_MUTED_PLAYERS) break;
        std::string name;
        try {
            name = label(entry, "o nome do jogador", 40);
        } catch (const ValidationError&) {
            // A bad entry is skipped by itself; the names after it are still read.
            continue;
        }
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

std::optional<AlertMute> read_alert_mute(const Json& value) {
    if (value.is_string() && value.get_ref<const std::string&>() == UNTIL_TURNED_ON) return AlertMute{};
    // Whole seconds from 1970 up to the end of year 9999.
    if (!value.is_number_integer()) return std::nullopt;
    // Unsigned values are compared as unsigned, since one beyond the signed 64-bit range could
    // turn negative if read as signed and be misjudged. Both branches accept 0 to 253402300799.
    if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 253402300799ULL
                                   : (value.get<std::int64_t>() < 0 || value.get<std::int64_t>() > 253402300799LL))
        return std::nullopt;
    return AlertMute{value.get<std::int64_t>()};
}

namespace {

// The file's top-level object, or nothing when it is missing, unreadable, has
// a byte-order mark, is not UTF-8 JSON or is not an object.
std::optional<Json> read_config_object(const std::filesystem::path& path) {
    const std::optional<std::string> read = read_file_bytes(path);
    if (!read) return std::nullopt;
    const std::string& bytes = *read;
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // the JSON reader would skip it silently
    // With exceptions off, a syntax error yields a discarded value, which is not an object and so
    // fails the next test.
    Json parsed = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

// A missing key or a value of another type leaves the target as it was, which during loading means
// its default.
void take_string(const Json& file, const char* key, std::string& target) {
    if (auto it = file.find(key); it != file.end() && it->is_string()) target = it->get<std::string>();
}

void take_string(const Json& file, const char* key, std::optional<std::string>& target) {
    if (auto it = file.find(key); it != file.end() && it->is_string()) target = it->get<std::string>();
}

}  // namespace

ClientConfig load_config_file(const std::filesystem::path& path) {
    ClientConfig config;
    std::error_code ec;
    // The error_code form makes a failed lookup count as a missing file instead of throwing.
    if (std::filesystem::exists(path, ec)) {
        if (auto file = read_config_object(path)) {
            if (auto it = file->find("animate_logo"); it != file->end() && it->is_boolean())
                config.animate_logo = it->get<bool>();
            take_string(*file, "player_name", config.player_name);
            take_string(*file, "room_name", config.room_name);
            take_string(*file, "account_email", config.account_email);
            take_string(*file, "last_world", config.last_world);
            take_string(*file, "last_hunt", config.last_hunt);
            // A missing key is passed on as JSON null; for the muted players that gives an empty
            // list, for the master mute no mute.
            config.hud_layout = clean_layout(file->value("hud_layout", Json()));
            config.muted_players = clean_muted_players(file->value("muted_players", Json()));
            config.alerts_muted_until = read_alert_mute(file->value("alerts_muted_until", Json()));
            try {
                // A file without a party means the lobby, and so does a party that fails
                // validation; the settings already read are kept.
                config.party = party_request(file->value("party", Json{{"action", "lobby"}}));
            } catch (const ValidationError&) {
                config.party = PartyRequest::lobby();
            }
        }
    }
    // hud_layout is already clean: the default, or what clean_layout made of the file.
    config.generation = 0;
    config.account_password.clear();
    config.force_release_keys();
    // A room name outside the known rooms, including one damaged by hand editing, falls back to
    // the first room.
    if (!is_room(config.room_name)) config.room_name = std::string(ROOMS[0]);
    return config;
}

std::string config_file_text(const ClientConfig& config) {
    JsonFormat format;
    format.indent = 2;
    format.newline = platform::line_ending();
    return write_json(config.to_file_json(), format);
}

void save_config_file(const ClientConfig& config, const std::filesystem::path& path) {
    // The text is complete before the write begins, so a failure while building it leaves the
    // existing file untouched.
    platform::write_file_atomically(path, config_file_text(config));
}

LinkSettings link_settings(const ClientConfig& config) {
    LinkSettings settings;
    settings.server_host = config.server_host;
    settings.server_port = config.server_port;
    settings.auth_mode = config.auth_mode;
    settings.login = config.account_email;
    settings.password = config.account_password;
    settings.room_secret = config.room_secret;
    settings.player_name = config.player_name;
    settings.party = config.party;
    settings.generation = config.generation;
    settings.heartbeat_interval = config.heartbeat_interval;
    // The link needs a plain yes or no, so an unset pause counts as not paused.
    settings.paused = config.paused.value_or(false);
    return settings;
}

// Validation goes through the same conversion that supplies the network thread, so both work from
// the same fields.
void validate_client(const ClientConfig& config) { validate_link(link_settings(config)); }

}  // namespace wvl
