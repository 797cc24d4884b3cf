// The alert policy alone, without Qt: timed member events in, what is shown
// (with or without sound) and the party history out, with the mutes read from
// and written to a real configuration record.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/session/alert_policy.h"

namespace wvl {
namespace {

enum class Event { lagging, offline, reconnected, stable, left };

struct Step {
    Event event;
    std::string name;
    double at;
    // Passed on only for lagging and offline; apply ignores it for the other three events.
    long long value = 0;  // round trip or time without signal, ms
};

// One readable line per step: "-" for an alert held back.
std::string shown(const std::optional<PartyHistoryEntry>& entry) {
    if (!entry) return "-";
    // A notice returns before audible is looked at, so its text says nothing about sound.
    if (entry->notice()) return "notice " + entry->message;
    return std::string(entry->audible ? "loud " : "quiet ") + entry->kind + " " + entry->title + ": " + entry->message;
}

// Passes the step's own time to the policy, so the tests need no real clock and no waiting.
// offline returns a plain entry, which becomes a filled optional here; lagging may return an empty
// one.
std::optional<PartyHistoryEntry> apply(AlertPolicy& policy, const Step& s) {
    switch (s.event) {
        case Event::lagging: return policy.lagging(s.name, s.value, s.at);
        case Event::offline: return policy.offline(s.name, s.value, s.at);
        case Event::reconnected: return policy.reconnected(s.name, s.at);
        case Event::stable: return policy.stable(s.name, s.at);
        case Event::left: return policy.left(s.name, s.at);
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return std::nullopt;
}

// The steps of a case share one policy, so each answer depends on the steps before it; cases share
// nothing.
TEST(AlertPolicy, TimedEventsBecomeAlertsWithOrWithoutSound) {
    using enum Event;
    struct Case {
        const char* name;
        std::vector<std::string> muted_players;
        // nullopt means no master mute, AlertMute{2000} one that ends at second 2000, and
        // AlertMute{} one without an end.
        std::optional<AlertMute> master_mute;
        std::vector<Step> steps;
        std::vector<std::string> expected;  // one per step
    };
    // In the spacing case Ana's alert at 1000 holds back the one at 1015, exactly 15 s later,
    // while 1015.5 passes and becomes the new reference, so 1030.5 is held and 1030.6 is not. In
    // the episode case Bia's losses at 1000, 1030 and 1100 count as three over 100 s, shown as 2
    // min; the loss at 1170.5 comes 60.5 s after her return and speaks again. Her lag alert at
    // 1041 is loud because the episode silences only losses. A muted member's lag alerts are still
    // spaced: 1010 is held after 1001.
    const std::vector<Case> cases = {
        {"lag alerts are spaced by more than 15 s per member",
         {},
         std::nullopt,
         {{lagging, "Ana", 1000, 250},
          {lagging, "Ana", 1015, 260},
          {lagging, "Bia", 1001, 300},
          {lagging, "Ana", 1015.5, 270},
          {lagging, "Ana", 1030.5, 280},
          {lagging, "Ana", 1030.6, 290}},
         {"loud warning Ana: Conexão instável: média 250 ms", "-", "loud warning Bia: Conexão instável: média 300 ms",
          "loud warning Ana: Conexão instável: média 270 ms", "-", "loud warning Ana: Conexão instável: média 290 ms"}},
        {"losses of one episode speak once and count the rest",
         {},
         std::nullopt,
         {{offline, "Bia", 1000, 5000},
          {reconnected, "Bia", 1010},
          {offline, "Bia", 1030, 5100},
          {offline, "Ana", 1031, 5000},
          {reconnected, "Bia", 1040},
          {lagging, "Bia", 1041, 300},
          {offline, "Bia", 1100, 5200},  // exactly 60 s after the return
          {reconnected, "Bia", 1110},
          {offline, "Bia", 1170.5, 5000}},  // a quiet minute: a new episode
         {"loud critical Bia: Sem sinal há 5000 ms", "notice Bia reconectou.",
          "quiet critical Bia: Sem sinal há 5100 ms\nCaiu 2 vezes em 1 min", "loud critical Ana: Sem sinal há 5000 ms",
          "notice Bia reconectou.", "loud warning Bia: Conexão instável: média 300 ms",
          "quiet critical Bia: Sem sinal há 5200 ms\nCaiu 3 vezes em 2 min", "notice Bia reconectou.",
          "loud critical Bia: Sem sinal há 5000 ms"}},
        {"a muted member is shown without sound, names compared exactly",
         {"Bia"},
         std::nullopt,
         {{offline, "Bia", 1000, 5000},
          {lagging, "Bia", 1001, 300},
          {lagging, "Bia", 1010, 310},
          {lagging, "bia", 1011, 320},
          {reconnected, "Bia", 1012}},
         {"quiet critical Bia: Sem sinal há 5000 ms", "quiet warning Bia: Conexão instável: média 300 ms", "-",
          "loud warning bia: Conexão instável: média 320 ms", "notice Bia reconectou."}},
        {"a timed master mute holds until its second",
         {},
         AlertMute{2000},
         {{offline, "Ana", 1999.9, 5000}, {lagging, "Bia", 1999.9, 300}, {offline, "Caio", 2000, 5000}},
         {"quiet critical Ana: Sem sinal há 5000 ms", "quiet warning Bia: Conexão instável: média 300 ms",
          "loud critical Caio: Sem sinal há 5000 ms"}},
        {"a master mute until turned back on",
         {},
         AlertMute{},
         {{offline, "Ana", 1e12, 5000}, {lagging, "Bia", 1e12, 300}},
         {"quiet critical Ana: Sem sinal há 5000 ms", "quiet warning Bia: Conexão instável: média 300 ms"}},
        {"member notices, and a member without a name still alerts",
         {},
         std::nullopt,
         {{stable, "Bia", 1000}, {left, "Bia", 1001}, {offline, "", 1002, 5000}},
         {"notice Bia estabilizou.", "notice Bia saiu da PT.", "loud critical : Sem sinal há 5000 ms"}},
    };
    for (const Case& c : cases) {
        ConfigStore config;
        // The mutes go into the record before the policy exists, so the policy has to find them
        // there and not through its own setters.
        config.modify([&](ClientConfig& r) {
            r.muted_players = c.muted_players;
            r.alerts_muted_until = c.master_mute;
        });
        AlertPolicy policy(config);
        // Stops at a miscounted table row, which would otherwise look like a policy failure.
        ASSERT_EQ(c.steps.size(), c.expected.size()) << c.name;
        std::vector<std::string> said;
        for (const Step& s : c.steps) said.push_back(shown(apply(policy, s)));
        // Whole lists are compared, so a failure prints what the case said from start to end.
        EXPECT_EQ(said, c.expected) << c.name;
    }
}

// Covers the mutes in three parts: the list of muted players, the master mute's end, and a record
// replaced while a policy is using it.
TEST(AlertPolicy, MutesAreKeptInTheRecord) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> changes;  // name, muted
        std::vector<std::string> expected;
    };
    std::vector<std::pair<std::string, bool>> twenty_one;
    // Runs from 0 to 20, which is 21 names, one more than the list keeps. "Jogador 0" was muted
    // first, so the expected list starts at 1.
    for (int i = 0; i <= 20; ++i) twenty_one.emplace_back("Jogador " + std::to_string(i), true);
    std::vector<std::string> last_twenty;
    for (int i = 1; i <= 20; ++i) last_twenty.push_back("Jogador " + std::to_string(i));
    const std::vector<Case> cases = {
        {"muting twice is once", {{"Bia", true}, {"Ana", true}, {"Bia", true}}, {"Bia", "Ana"}},
        {"unmuting takes only that name", {{"Bia", true}, {"Ana", true}, {"Bia", false}, {"Caio", false}}, {"Ana"}},
        {"a twenty-first player lets the oldest go", twenty_one, last_twenty},
    };
    for (const Case& c : cases) {
        ConfigStore config;
        AlertPolicy policy(config);
        for (const auto& [name, muted] : c.changes) policy.set_player_muted(name, muted);
        // Order matters here: muting Bia a second time leaves her ahead of Ana, and unmuting Caio,
        // who was never muted, changes nothing.
        EXPECT_EQ(config.record().muted_players, c.expected) << c.name;
        // Asks the policy about each name touched, including those dropped or unmuted, so its
        // answer must agree with the stored list.
        for (const auto& [name, muted] : c.changes) {
            const bool listed = std::find(c.expected.begin(), c.expected.end(), name) != c.expected.end();
            EXPECT_EQ(policy.player_muted(name), listed) << c.name << " " << name;
        }
    }

    // The master mute: its end in whole seconds, rounded up, and the moment
    // it stops holding.
    struct MuteCase {
        std::optional<int> minutes;
        double at;
        std::optional<std::int64_t> until;
        double still_muted_at;
        // Empty for the mute without an end, which has no such moment.
        std::optional<double> unmuted_at;
    };
    // 15 minutes from 1765800000 end at 1765800900, and that second itself is no longer muted. An
    // hour from 1765800000.2 ends at 1765803600.2, rounded up to 1765803601, so 1765803600.5 is
    // still muted. Zero minutes at 1000 end at once; 999 counts as muted because only the end is
    // compared.
    const std::vector<MuteCase> mutes = {
        {15, 1765800000.0, 1765800900, 1765800899.9, 1765800900.0},
        {60, 1765800000.2, 1765803601, 1765803600.5, 1765803601.0},
        {0, 1000.0, 1000, 999.0, 1000.0},
        {std::nullopt, 1000.0, std::nullopt, 1e12, std::nullopt},
    };
    for (const MuteCase& m : mutes) {
        ConfigStore config;
        AlertPolicy policy(config);
        policy.mute(m.minutes, m.at);
        // The outer optional says whether a mute is set and until says when it ends, so this must
        // hold before the next line reads through it.
        ASSERT_TRUE(config.record().alerts_muted_until);
        EXPECT_EQ(config.record().alerts_muted_until->until, m.until);
        EXPECT_TRUE(policy.master_mute(m.still_muted_at));
        if (m.unmuted_at) {
            EXPECT_FALSE(policy.master_mute(*m.unmuted_at));
        }
        policy.unmute();
        EXPECT_FALSE(config.record().alerts_muted_until);
        // The same moment that was muted above, so only unmute can have changed the answer.
        EXPECT_FALSE(policy.master_mute(m.still_muted_at));
    }

    // A record replaced from outside (a loaded file) is what counts at once.
    ConfigStore config;
    // Built before the record is replaced: a policy that copied the mutes when constructed would
    // fail the checks below.
    AlertPolicy policy(config);
    ClientConfig loaded;
    loaded.muted_players = {"Ana"};
    loaded.alerts_muted_until = AlertMute{};
    config.replace(loaded);
    EXPECT_TRUE(policy.player_muted("Ana"));
    EXPECT_TRUE(policy.master_mute(1e12));
}

TEST(AlertPolicy, HistoryKeepsTheLastFiftyInOrderAndOutlivesAClear) {
    ConfigStore config;
    AlertPolicy policy(config);
    policy.set_player_muted("Caio", true);
    policy.offline("Ana", 5000, 100);
    policy.reconnected("Ana", 101);
    policy.lagging("Caio", 300, 102);
    EXPECT_FALSE(policy.lagging("Caio", 300, 103));  // held back: not written
    // A reference to the policy's own list, so the later size checks see it grow without asking
    // again.
    const auto& history = policy.history();
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(shown(history[0]), "loud critical Ana: Sem sinal há 5000 ms");
    EXPECT_EQ(shown(history[1]), "notice Ana reconectou.");
    EXPECT_EQ(history[1].title, "");
    EXPECT_EQ(shown(history[2]), "quiet warning Caio: Conexão instável: média 300 ms");
    EXPECT_DOUBLE_EQ(history[2].at, 102);

    // A new sign-in starts spacing and episodes afresh and keeps the history.
    policy.offline("Ana", 5000, 110);
    // The return at 101 and the loss at 110 are 9 s apart, so this is the second loss of one
    // episode; its span of 10 s rounds up to 1 min.
    EXPECT_EQ(policy.losses_summary("Ana", 110), "Caiu 2 vezes em 1 min");
    policy.clear();
    EXPECT_EQ(policy.losses_summary("Ana", 110), std::nullopt);
    EXPECT_EQ(shown(policy.offline("Ana", 5000, 111)), "loud critical Ana: Sem sinal há 5000 ms");
    // Only 10 s after the alert at 102, so it goes out only because clear also reset the spacing.
    // It stays quiet because the mute lives in the record, which clear leaves alone.
    EXPECT_EQ(shown(policy.lagging("Caio", 300, 112)), "quiet warning Caio: Conexão instável: média 300 ms");
    // The three entries from before, plus the losses at 110 and 111 and the lag alert at 112.
    EXPECT_EQ(history.size(), 6u);

    // Sixty different names, so each loss opens an episode of its own. The entry returned must
    // match the one just added at the back.
    for (int i = 0; i < 60; ++i) {
        const PartyHistoryEntry entry = policy.offline("J" + std::to_string(i), 5000, 200 + i);
        EXPECT_EQ(shown(entry), shown(history.back()));
    }
    ASSERT_EQ(history.size(), AlertPolicy::HISTORY_SIZE);
    for (std::size_t i = 0; i < history.size(); ++i) {
        // 66 entries were written in all and the last fifty remain. The six earlier ones and J0 to
        // J9 are gone, so index 0 holds J10, lost at 210, and index 49 holds J59.
        EXPECT_EQ(history[i].title, "J" + std::to_string(i + 10));
        EXPECT_DOUBLE_EQ(history[i].at, 210.0 + double(i));
    }
}

}  // namespace
}  // namespace wvl
