// The rules behind the alert control, without Qt: episodes of losses and
// the minute of link history.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/session/alert_episodes.h"
#include "app/session/link_history.h"

namespace wvl {
namespace {

// One member's losses and returns at given seconds, and what each loss gave.
TEST(AlertEpisodes, LossesWithinAMinuteOfTheLastChangeShareOneSpokenAlert) {
    struct Step {
        char what;  // 'L' lost, 'R' returned
        double at;
        int count;  // expected count for a loss
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"flapping link", {{'L', 0, 1}, {'R', 10, 0}, {'L', 25, 2}, {'R', 30, 0}, {'L', 89, 3}}},
        {"exactly 60 s after the return still counts", {{'L', 0, 1}, {'R', 10, 0}, {'L', 70, 2}}},
        {"a quiet minute ends the episode", {{'L', 0, 1}, {'R', 10, 0}, {'L', 70.5, 1}}},
        // A long outage is one change: the next loss counts from the return.
        {"long outage then a quick drop", {{'L', 0, 1}, {'R', 300, 0}, {'L', 320, 2}}},
        {"a loss while still lost continues", {{'L', 0, 1}, {'L', 500, 2}}},
        {"no return and a minute gone", {{'L', 0, 1}, {'R', 5, 0}, {'L', 6, 2}, {'R', 7, 0}, {'L', 200, 1}}},
    };
    for (const auto& c : cases) {
        AlertEpisodes episodes;
        for (const Step& step : c.steps) {
            if (step.what == 'R') {
                episodes.returned("Bia", step.at);
                continue;
            }
            const AlertEpisodes::Loss loss = episodes.lost("Bia", step.at);
            EXPECT_EQ(loss.count, step.count) << c.name << " at " << step.at;
            EXPECT_EQ(loss.first(), step.count == 1) << c.name << " at " << step.at;
        }
    }
}

TEST(AlertEpisodes, MembersHaveEpisodesOfTheirOwnAndClearForgetsThem) {
    AlertEpisodes episodes;
    EXPECT_TRUE(episodes.lost("Ana", 0).first());
    EXPECT_TRUE(episodes.lost("Bia", 1).first());
    episodes.returned("Ana", 2);
    EXPECT_EQ(episodes.lost("Ana", 3).count, 2);
    episodes.returned("Zé", 4);  // a return without a loss starts nothing
    EXPECT_EQ(episodes.size(), 2u);
    episodes.clear();
    EXPECT_TRUE(episodes.lost("Ana", 5).first());
}

TEST(AlertEpisodes, FinishedEpisodesOfOtherMembersAreForgottenAtTheNextLoss) {
    AlertEpisodes episodes;
    episodes.lost("Ana", 0);
    episodes.returned("Ana", 1);
    episodes.lost("Bia", 2);  // Bia stays lost: her episode runs on
    episodes.lost("Caio", 100);
    EXPECT_EQ(episodes.size(), 2u);
    EXPECT_EQ(episodes.lost("Bia", 400).count, 2);
}

TEST(AlertEpisodes, SummaryCountsWhileTheEpisodeRuns) {
    AlertEpisodes episodes;
    episodes.lost("Bia", 1000);
    EXPECT_EQ(episodes.summary("Bia", 1001), std::nullopt);  // one loss: nothing to count
    episodes.returned("Bia", 1010);
    episodes.lost("Bia", 1030);
    episodes.returned("Bia", 1040);
    episodes.lost("Bia", 1075);
    EXPECT_EQ(episodes.summary("Bia", 1076), "Caiu 3 vezes em 2 min");
    EXPECT_EQ(episodes.summary("Bia", 1500), "Caiu 3 vezes em 2 min");  // still lost
    episodes.returned("Bia", 1600);
    EXPECT_EQ(episodes.summary("Bia", 1660), "Caiu 3 vezes em 2 min");
    EXPECT_EQ(episodes.summary("Bia", 1660.5), std::nullopt);
    EXPECT_EQ(episodes.summary("Ana", 1000), std::nullopt);
}

TEST(AlertEpisodes, LossesTextRoundsTheSpanUpToWholeMinutes) {
    struct Case {
        int count;
        double span;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{2, 0, "Caiu 2 vezes em 1 min"},
                                           {2, 25, "Caiu 2 vezes em 1 min"},
                                           {3, 60, "Caiu 3 vezes em 1 min"},
                                           {3, 60.2, "Caiu 3 vezes em 2 min"},
                                           {12, 600, "Caiu 12 vezes em 10 min"}})
        EXPECT_EQ(losses_text(c.count, c.span), c.text) << c.span;
}

// Rosters every 0.5 s from t0, each giving `state` and a round trip.
void feed(LinkHistory& history, const std::string& name, double from, double to, LinkState state, long long rtt) {
    for (double t = from; t < to - 1e-9; t += 0.5) history.add(name, rtt, state, t);
}

TEST(LinkHistory, KeepsOneMinuteOfTwoSamplesASecond) {
    LinkHistory history;
    feed(history, "Ana", 0, 90, LinkState::online, 40);
    const LinkHistory::Series* ana = history.series("Ana");
    ASSERT_NE(ana, nullptr);
    EXPECT_EQ(ana->size(), 121u);  // 29.5 s .. 89.5 s, both ends included
    EXPECT_DOUBLE_EQ(ana->front().at, 29.5);
    EXPECT_DOUBLE_EQ(ana->back().at, 89.5);
    EXPECT_EQ(history.series("Bia"), nullptr);
}

TEST(LinkHistory, ABurstOfRostersAddsOneSample) {
    LinkHistory history;
    history.add("Ana", 40, LinkState::online, 10.0);
    history.add("Ana", 41, LinkState::online, 10.1);  // the pump caught up with two rosters
    history.add("Ana", 42, LinkState::online, 10.39);
    history.add("Ana", 43, LinkState::online, 10.4);
    ASSERT_EQ(history.series("Ana")->size(), 2u);
    EXPECT_EQ(history.series("Ana")->back(), (LinkSample{10.4, 43, LinkState::online}));
    // Never more than the cap, whatever the spacing.
    for (int i = 0; i < 1000; ++i) history.add("Bia", 10, LinkState::online, 100 + i * 0.4);
    EXPECT_LE(history.series("Bia")->size(), LinkHistory::MAX_SAMPLES);
}

TEST(LinkHistory, LaterInASeriesSpacingCountsFromTheNewestSample) {
    struct Case {
        double newest;  // the series' newest sample, after rosters every 0.5 s from 0
        double after;   // seconds from it to the next roster
        bool adds;
    };
    const std::vector<Case> cases = {
        {20.5, 0.0, false},  {20.5, 0.1, false}, {20.5, 0.399, false}, {20.5, 0.4, true},
        {20.5, 0.401, true}, {20.5, 0.5, true},  {20.5, 7.0, true},    {59.5, 0.39, false},
        {59.5, 0.4, true},   {89.5, 0.2, false}, {89.5, 0.4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.after) + " s after the sample at " + std::to_string(c.newest));
        LinkHistory history;
        feed(history, "Ana", 0, c.newest + 0.5, LinkState::online, 40);
        const LinkHistory::Series before = *history.series("Ana");
        ASSERT_DOUBLE_EQ(before.back().at, c.newest);
        history.add("Ana", 77, LinkState::lagging, c.newest + c.after);
        const LinkHistory::Series& after = *history.series("Ana");
        if (!c.adds) {
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_FALSE(after.empty());
        EXPECT_EQ(after.back(), (LinkSample{c.newest + c.after, 77, LinkState::lagging}));
        // One more sample, less any that left the minute's window.
        std::size_t dropped = 0;
        for (const LinkSample& s : before)
            if (s.at < c.newest + c.after - LinkHistory::WINDOW_SECONDS) ++dropped;
        EXPECT_EQ(after.size(), before.size() + 1 - dropped);
    }
}

TEST(LinkHistory, SummaryLeavesOutTheOfflineStretch) {
    LinkHistory history;
    feed(history, "Bia", 0, 10, LinkState::online, 30);
    feed(history, "Bia", 10, 20, LinkState::offline, 0);
    feed(history, "Bia", 20, 25, LinkState::lagging, 400);
    history.add("Bia", 25, LinkState::online, 61);
    const auto summary = history.summary("Bia");
    ASSERT_TRUE(summary);
    // 20 samples of 30 ms (the first second has left the window: 18
    // remain), 10 of 400 ms, then one of 25 ms at 61 s.
    EXPECT_EQ(summary->min_ms, 25);
    EXPECT_EQ(summary->max_ms, 400);
    EXPECT_EQ(summary->avg_ms, std::llround((18 * 30 + 10 * 400 + 25) / 29.0));

    LinkHistory lost;
    feed(lost, "Caio", 0, 5, LinkState::offline, 0);
    EXPECT_EQ(lost.summary("Caio"), std::nullopt);
    EXPECT_EQ(lost.summary("Zé"), std::nullopt);
}

TEST(LinkHistory, MembersMissingFromARosterAreForgotten) {
    LinkHistory history;
    history.add("Ana", 40, LinkState::online, 0);
    history.add("Bia", 40, LinkState::online, 0);
    history.keep_only({"Bia", "Caio"});
    EXPECT_EQ(history.series("Ana"), nullptr);
    EXPECT_NE(history.series("Bia"), nullptr);
    EXPECT_EQ(history.series("Caio"), nullptr);
    history.add("Ana", -5, LinkState::online, 1);  // a negative round trip is read as 0
    EXPECT_EQ(history.series("Ana")->back().rtt_ms, 0);
}

}  // namespace
}  // namespace wvl
