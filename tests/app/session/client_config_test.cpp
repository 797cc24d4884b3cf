/*
 * Pins how the client's settings file is read and written, and what is derived from the record
 * afterwards. Most tests put raw bytes on disk, load them through the real loader and compare the
 * resulting ClientConfig with a default one, so a bad file or value shows up as a fallback instead
 * of an error. The saving tests go the other way and compare bytes, then often load again to check
 * that both directions agree. The last tests need no file: they check the order in which
 * validation reports problems and how a record is turned into link settings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/session/client_config.h"
#include "core/platform/system.h"
#include "tests/support/temp_dir.h"

namespace wvl {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The text with every "\n" turned into the platform's line ending.
std::string with_line_ending(std::string_view text) {
    std::string out;
    // Expected texts in the tests are written with "\n", while the saver uses the platform's
    // ending, so a byte comparison must convert first. Where the ending is "\r\n", "a\nb" becomes
    // "a\r\nb"; other bytes pass unchanged.
    for (char c : text) {
        if (c == '\n') out += platform::line_ending();
        else out += c;
    }
    return out;
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and no config
// file until it writes one.
class ConfigFileTest : public ::testing::Test {
protected:
    // Takes raw bytes instead of a Json value, so a test can also feed text that is not JSON or
    // not UTF-8. Each call replaces the file at path(), which lets one test load many files in
    // turn.
    ClientConfig load(const std::string& bytes) {
        write_bytes(path(), bytes);
        return load_config_file(path());
    }
    std::filesystem::path path() const { return _dir / "config.json"; }
    TempDir _dir;
};

TEST_F(ConfigFileTest, MissingFileGivesDefaults) {
    ClientConfig config = load_config_file(path());
    // Equality alone would hold whatever the defaults were; the lines below fix the actual values.
    EXPECT_EQ(config, ClientConfig{});
    EXPECT_EQ(config.room_name, "BARATINHA");
    EXPECT_EQ(config.party, PartyRequest::lobby());
    EXPECT_EQ(config.hud_layout.icon_size, 96);
    EXPECT_EQ(config.server_host, std::string(DEFAULT_SERVER));
    // Unset differs from false: the file can hold an explicit false, and that must survive
    // loading.
    EXPECT_FALSE(config.animate_logo.has_value());
}

TEST_F(ConfigFileTest, UnusableFilesGiveDefaults) {
    // The first four entries carry the name "Ana", so a loader that rescued part of a damaged file
    // would differ from the defaults and fail here. The last entry is valid JSON, but its top
    // level is a string and not an object.
    const std::vector<std::string> files = {
        "\xEF\xBB\xBF{\"player_name\": \"Ana\"}",  // byte-order mark
        "[{\"player_name\": \"Ana\"}]",
        "{\"player_name\": \"Ana\xFF\"}",  // not UTF-8
        "{\"player_name\": \"Ana\"",       // not JSON
        "",
        "\"text\"",
    };
    for (const auto& bytes : files) EXPECT_EQ(load(bytes), ClientConfig{}) << bytes;
}

TEST_F(ConfigFileTest, FolderInTheFilesPlaceGivesDefaults) {
    // Cannot be read, not even by root.
    std::filesystem::create_directory(path());
    EXPECT_EQ(load_config_file(path()), ClientConfig{});
    std::filesystem::remove(path());
}

TEST_F(ConfigFileTest, UnreadableFileGivesDefaults) {
    // The content is valid, so defaults can only come from the failed read; a successful one would
    // give the name "Ana".
    write_bytes(path(), R"({"player_name": "Ana"})");
    std::filesystem::permissions(path(), std::filesystem::perms::none);
    // Root, and Windows, where these bits do not stop a read.
    if (std::ifstream(path()).is_open()) GTEST_SKIP() << "the file stays readable here";
    EXPECT_EQ(load_config_file(path()), ClientConfig{});
}

// One file mixes three kinds of key: those taken from the file, those whose stored value is
// ignored in favour of a fixed one (such as the port, 1234 in the file and 8765 after loading),
// and those with a value of the wrong type, which fall back alone.
TEST_F(ConfigFileTest, TakesWhatTheTableAllowsAndForcesTheRest) {
    ClientConfig config = load(R"({
      "player_name": " Ana ", "room_name": "TOTEM", "account_email": "ana@example.com",
      "last_world": "Auroria", "last_hunt": 7, "animate_logo": false,
      "generation": 7, "server_host": "10.9.9.9", "server_port": 1234, "auth_mode": "legacy",
      "room_secret": "s", "account_password": "hunter2", "heartbeat_interval": 5, "paused": true,
      "party": {"action": "join", "code": "abcd-2345"},
      "hud_layout": {"icon_size": 128, "icon_position": [-1000000, 1000000], "panel_position": [10.5, 4]}
    })");
    EXPECT_EQ(config.player_name, " Ana ");  // strings are taken unchanged
    EXPECT_EQ(config.room_name, "TOTEM");
    EXPECT_EQ(config.account_email, "ana@example.com");
    EXPECT_EQ(config.last_world, "Auroria");
    // The file holds the number 7 where a string is needed, so the field stays unset; its
    // neighbour last_world is still taken.
    EXPECT_FALSE(config.last_hunt.has_value());
    EXPECT_EQ(config.animate_logo, false);
    EXPECT_EQ(config.generation, 0);
    EXPECT_EQ(config.server_host, std::string(DEFAULT_SERVER));
    EXPECT_EQ(config.server_port, 8765);
    EXPECT_EQ(config.auth_mode, "accounts");
    EXPECT_EQ(config.room_secret, "");
    EXPECT_EQ(config.account_password, "");
    EXPECT_DOUBLE_EQ(config.heartbeat_interval, 0.2);
    EXPECT_FALSE(config.paused.has_value());
    // The code is normalised on loading: "abcd-2345" loses its hyphen and is put in capitals,
    // which leaves the eight characters ABCD2345.
    EXPECT_EQ(config.party, PartyRequest::join("ABCD2345"));
    EXPECT_EQ(config.hud_layout.icon_size, 128);
    // Both coordinates sit exactly on the limits, which are inclusive. The table in the next test
    // goes one further, to 1000001 and -1000001, and expects the position to be dropped.
    EXPECT_EQ(config.hud_layout.icon_position, (Point{-1000000, 1000000}));
    // 10.5 is not a whole number, so this position is dropped whole, while the icon's size and
    // position from the same object are kept.
    EXPECT_FALSE(config.hud_layout.panel_position.has_value());
}

TEST_F(ConfigFileTest, SingleBadValuesFallBackOneByOne) {
    // Pairs a file's text with a predicate on the loaded record, so each row checks just the field
    // it is about.
    struct Case {
        std::string file;
        std::function<bool(const ClientConfig&)> check;
    };
    // Numbers must have the right JSON type as well as a fitting value: 64.0 and true are refused
    // as icon sizes, and so is 100, although it is whole. A muted name of 41 characters is
    // dropped, not cut. 18446744073709551615 is the largest unsigned 64-bit number and does not
    // fit a signed one, so it must not wrap into a valid time.
    const std::vector<Case> cases = {
        {R"({"animate_logo": "false"})", [](auto& c) { return !c.animate_logo.has_value(); }},
        {R"({"room_name": "baratinha"})", [](auto& c) { return c.room_name == "BARATINHA"; }},
        {R"({"room_name": "GLOOM PILARS"})", [](auto& c) { return c.room_name == "GLOOM PILARS"; }},
        {R"({"party": {"action": "join", "code": "ABC"}})", [](auto& c) { return c.party == PartyRequest::lobby(); }},
        {R"({"party": "join"})", [](auto& c) { return c.party == PartyRequest::lobby(); }},
        {R"({"hud_layout": {"icon_size": 100}})", [](auto& c) { return c.hud_layout == HudLayout{}; }},
        {R"({"hud_layout": {"icon_size": 64.0}})", [](auto& c) { return c.hud_layout.icon_size == 96; }},
        {R"({"hud_layout": {"icon_size": true}})", [](auto& c) { return c.hud_layout.icon_size == 96; }},
        {R"({"hud_layout": [64]})", [](auto& c) { return c.hud_layout == HudLayout{}; }},
        {R"({"hud_layout": {"icon_position": [true, 4]}})", [](auto& c) { return !c.hud_layout.icon_position; }},
        {R"({"hud_layout": {"icon_position": [1000001, 4]}})", [](auto& c) { return !c.hud_layout.icon_position; }},
        {R"({"hud_layout": {"icon_position": [-1000001, 4]}})", [](auto& c) { return !c.hud_layout.icon_position; }},
        {R"({"hud_layout": {"icon_position": [4, -1000001]}})", [](auto& c) { return !c.hud_layout.icon_position; }},
        // The most negative 64-bit number has no absolute value; it must not slip through as 0.
        {R"({"hud_layout": {"icon_position": [-9223372036854775808, 4]}})",
         [](auto& c) { return !c.hud_layout.icon_position; }},
        {R"({"hud_layout": {"panel_position": [4, -9223372036854775808]}})",
         [](auto& c) { return !c.hud_layout.panel_position; }},
        {R"({"hud_layout": {"icon_position": [1, 2, 3]}})", [](auto& c) { return !c.hud_layout.icon_position; }},
        {R"({"hud_layout": {"panel_position": [5, -7]}})",
         [](auto& c) {
             // An empty optional never equals a Point, so this also requires the position to be
             // set.
             return c.hud_layout.panel_position == Point{5, -7};
         }},
        {R"({"player_name": null, "account_email": "x"})",
         [](auto& c) { return c.player_name.empty() && c.account_email == "x"; }},
        // Muted players: labels as the server writes names, no duplicates, at most 20.
        {R"({"muted_players": [" Ana\tMaria ", "Bia", 7, "", "Ana Maria", "x\u200by", null]})",
         [](auto& c) {
             // " Ana\tMaria " is trimmed and its tab becomes a space, which makes the later "Ana
             // Maria" a duplicate. The number, the null, the empty string and the name with a
             // zero-width space are skipped, leaving two names in file order.
             return c.muted_players == std::vector<std::string>{"Ana Maria", "Bia"};
         }},
        {R"({"muted_players": "Ana"})", [](auto& c) { return c.muted_players.empty(); }},
        {R"({"muted_players": ["12345678901234567890123456789012345678901"]})",
         [](auto& c) { return c.muted_players.empty(); }},
        // The master mute: whole Unix seconds or "until_turned_on", nothing else.
        {R"({"alerts_muted_until": 1765800000})",
         [](auto& c) { return c.alerts_muted_until == AlertMute{1765800000}; }},
        {R"({"alerts_muted_until": "until_turned_on"})", [](auto& c) { return c.alerts_muted_until == AlertMute{}; }},
        {R"({"alerts_muted_until": 1765800000.5})", [](auto& c) { return !c.alerts_muted_until; }},
        {R"({"alerts_muted_until": true})", [](auto& c) { return !c.alerts_muted_until; }},
        {R"({"alerts_muted_until": -5})", [](auto& c) { return !c.alerts_muted_until; }},
        {R"({"alerts_muted_until": 18446744073709551615})", [](auto& c) { return !c.alerts_muted_until; }},
        {R"({"alerts_muted_until": "1765800000"})", [](auto& c) { return !c.alerts_muted_until; }},
        {R"({"alerts_muted_until": null})", [](auto& c) { return !c.alerts_muted_until; }},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.check(load(c.file))) << c.file;
}

TEST_F(ConfigFileTest, CreateRequestSurvivesWithItsId) {
    ClientConfig config = load(R"({"party": {"action": "create", "request_id": "0123456789abcdef0123456789abcdef",
                                   "world": " Auroria ", "hunt": "TOTEM"}})");
    // The request id comes back unchanged, while the spaces around the world's name are trimmed.
    EXPECT_EQ(config.party, PartyRequest::create("0123456789abcdef0123456789abcdef", "Auroria", "TOTEM"));
}

TEST_F(ConfigFileTest, SavedBytesAreExact) {
    ClientConfig config;
    config.player_name = "Zé";
    config.account_email = "ana@example.com";
    // Set so that the search for it at the end of the test has something to find if it were ever
    // written.
    config.account_password = "segredo";
    config.generation = 3;
    config.party = PartyRequest::join("ABCD2345");
    config.animate_logo = false;
    config.last_world = "Áurea";
    config.hud_layout.icon_position = Point{-5, 10};
    config.paused = true;
    save_config_file(config, path());
    // Written with the platform's line ending ("\r\n" on Windows).
    std::string expected =
        "{\n"
        "  \"player_name\": \"Zé\",\n"
        "  \"room_name\": \"BARATINHA\",\n"
        "  \"party\": {\n"
        "    \"action\": \"join\",\n"
        "    \"code\": \"ABCD2345\"\n"
        "  },\n"
        "  \"generation\": 3,\n"
        "  \"server_host\": \"" +
        std::string(DEFAULT_SERVER) +
        "\",\n"
        "  \"server_port\": 8765,\n"
        "  \"room_secret\": \"\",\n"
        "  \"auth_mode\": \"accounts\",\n"
        "  \"account_email\": \"ana@example.com\",\n"
        "  \"heartbeat_interval\": 0.2,\n"
        "  \"animate_logo\": false,\n"
        "  \"last_world\": \"Áurea\",\n"
        "  \"hud_layout\": {\n"
        "    \"icon_size\": 96,\n"
        "    \"icon_position\": [\n"
        "      -5,\n"
        "      10\n"
        "    ]\n"
        "  },\n"
        "  \"paused\": true\n"
        "}";
    expected = with_line_ending(expected);
    // An exact match fixes key order, indentation, accents written as plain UTF-8 and the lack of
    // a final line ending. It also shows that unset fields leave no key: last_hunt, panel_position
    // and the mute settings do not appear, not even as null.
    EXPECT_EQ(read_bytes(path()), expected);
    EXPECT_EQ(read_bytes(path()).find("segredo"), std::string::npos);
}

TEST_F(ConfigFileTest, AlertControlKeysComeLastAndOnlyWhenSet) {
    ClientConfig config;
    config.paused = true;
    config.muted_players = {"Zé", "Bia"};
    config.alerts_muted_until = AlertMute{1765800000};
    save_config_file(config, path());
    const std::string tail =
        "  \"paused\": true,\n"
        "  \"muted_players\": [\n"
        "    \"Zé\",\n"
        "    \"Bia\"\n"
        "  ],\n"
        "  \"alerts_muted_until\": 1765800000\n"
        "}";
    // Matching the end of the file proves both the order of the keys and that nothing follows
    // them.
    EXPECT_TRUE(read_bytes(path()).ends_with(with_line_ending(tail))) << read_bytes(path());
    EXPECT_EQ(load_config_file(path()).muted_players, config.muted_players);
    EXPECT_EQ(load_config_file(path()).alerts_muted_until, config.alerts_muted_until);

    // An AlertMute without an end is a mute in force, written as a word instead of a number. It is
    // not the same as the empty optional further down, which means no mute and writes no key.
    config.alerts_muted_until = AlertMute{};
    save_config_file(config, path());
    EXPECT_TRUE(read_bytes(path()).ends_with(with_line_ending("  \"alerts_muted_until\": \"until_turned_on\"\n}")));
    EXPECT_EQ(load_config_file(path()).alerts_muted_until, AlertMute{});

    // Without them the file is byte for byte what it was before they existed.
    ClientConfig plain;
    plain.player_name = "Ana";
    ClientConfig cleared = plain;
    cleared.muted_players = {};
    cleared.alerts_muted_until.reset();
    EXPECT_EQ(config_file_text(cleared), config_file_text(plain));
    // "muted" occurs in both key names, so one search covers the two.
    EXPECT_EQ(config_file_text(plain).find("muted"), std::string::npos);
}

TEST_F(ConfigFileTest, MutedPlayersKeepTheFirstTwenty) {
    Json names = Json::array();
    for (int i = 0; i < 25; ++i) names.push_back("Jogador " + std::to_string(i));
    const ClientConfig config = load(Json{{"muted_players", names}}.dump());
    // Of the 25 names, numbers 0 to 19 stay in their order and 20 to 24 are dropped; a list that
    // is too long is cut, not refused.
    ASSERT_EQ(config.muted_players.size(), 20u);
    EXPECT_EQ(config.muted_players.front(), "Jogador 0");
    EXPECT_EQ(config.muted_players.back(), "Jogador 19");
}

TEST_F(ConfigFileTest, MasterMuteHoldsUntilItsEnd) {
    // With no end given, the mute holds however late the time is.
    EXPECT_TRUE(AlertMute{}.holds(1e12));
    EXPECT_TRUE((AlertMute{1000}.holds(999.9)));
    // The end itself is already outside the mute: 999.9 is still muted, 1000.0 is not.
    EXPECT_FALSE((AlertMute{1000}.holds(1000.0)));
}

TEST_F(ConfigFileTest, RoundTripDropsUnknownKeysAndPassword) {
    ClientConfig config = load(R"({"player_name": "Ana", "extra": 1, "account_password": "x", "paused": true})");
    save_config_file(config, path());
    std::string text = read_bytes(path());
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("account_password"), std::string::npos);
    EXPECT_EQ(text.find("paused"), std::string::npos);  // never read back from the file
    // Whatever loading drops is gone before the save, so a second load must give an equal record.
    // This would fail if saving lost or altered a value that loading accepts.
    EXPECT_EQ(load_config_file(path()), config);
}

TEST_F(ConfigFileTest, FailedSaveKeepsTheOldFileWhole) {
    ClientConfig config;
    config.player_name = "Ana";
    save_config_file(config, path());
    // Kept for comparison after the failed save: the new content goes to a temporary file first,
    // so a failure there must leave these bytes as they were.
    const std::string before = read_bytes(path());
    // A folder where the temporary file should go makes the write fail.
    std::filesystem::create_directory(_dir / ("config.json.tmp-" + std::to_string(getpid())));
    config.player_name = "Bia";
    // Depends on the folder above having the very name the saver picks for its temporary file,
    // process id included. If that naming changes, the save succeeds and this line fails.
    EXPECT_THROW(save_config_file(config, path()), std::system_error);
    EXPECT_EQ(read_bytes(path()), before);
}

TEST(ValidateClient, PortThenParty) {
    ClientConfig config;
    EXPECT_NO_THROW(validate_client(config));
    // The port is still the default here, so the three-character code is the only thing wrong and
    // its message must be the one reported.
    config.party.action = "join";
    config.party.code = "ABC";
    try {
        validate_client(config);
        // Without this, a call that throws nothing would skip the handler and let the test pass.
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "Informe o código de oito caracteres da PT.");
    }
    // Now the port and the party code are both wrong. Getting the port's message proves that the
    // port is checked first.
    config.server_port = 1234;
    try {
        validate_client(config);
        FAIL();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "O Warvel usa somente a porta 8765.");
    }
}

TEST(LinkSettingsOfARecord, CarryWhatTheLinkNeedsAndNoMore) {
    ClientConfig config;
    config.player_name = "Ana";
    config.party = PartyRequest::lobby();
    config.generation = 12;
    config.server_host = "10.0.0.5";
    config.account_email = "ana@example.com";
    config.account_password = "segredo";
    config.room_secret = "sala";
    config.heartbeat_interval = 0.5;
    LinkSettings settings = link_settings(config);
    EXPECT_EQ(settings.player_name, "Ana");
    EXPECT_EQ(settings.generation, 12);
    EXPECT_EQ(settings.server_host, "10.0.0.5");
    EXPECT_EQ(settings.server_port, DEFAULT_PORT);
    EXPECT_EQ(settings.auth_mode, "accounts");
    // The link's login is the account's e-mail, not the player's name.
    EXPECT_EQ(settings.login, "ana@example.com");
    EXPECT_EQ(settings.password, "segredo");
    EXPECT_EQ(settings.room_secret, "sala");
    EXPECT_EQ(settings.heartbeat_interval, 0.5);
    EXPECT_FALSE(settings.trust_root);
    // An absent pause reads as not paused; a stored one is kept.
    const std::pair<std::optional<bool>, bool> pauses[] = {{std::nullopt, false}, {false, false}, {true, true}};
    // The same record is reused with only the pause changed, since the record's optional flag
    // becomes a plain bool in the settings.
    for (const auto& [paused, expected] : pauses) {
        config.paused = paused;
        EXPECT_EQ(link_settings(config).paused, expected);
    }
}

}  // namespace
}  // namespace wvl
