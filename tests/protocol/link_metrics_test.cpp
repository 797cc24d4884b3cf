#include <gtest/gtest.h>

#include <vector>

#include "protocol/link_metrics.h"
#include "protocol/wire.h"

namespace wvl {
namespace {

TEST(Rounding, HalvesGoToTheEvenNeighbour) {
    EXPECT_EQ(round_half_even(2.5), 2);
    EXPECT_EQ(round_half_even(3.5), 4);
    EXPECT_EQ(round_half_even(2.4999), 2);
    EXPECT_EQ(round_half_even(2.5001), 3);
    EXPECT_EQ(round_half_even(0.5), 0);
    // From the binary value of the quotient: 0.25 is exact, 0.35 lies below.
    EXPECT_EQ(round_one_decimal(0.25), 0.2);
    EXPECT_EQ(round_one_decimal(0.35), 0.3);
    EXPECT_EQ(round_one_decimal(0.15), 0.1);
    EXPECT_EQ(round_one_decimal(100.0), 100.0);
    EXPECT_EQ(round_one_decimal(1.0 * 100 / 3), 33.3);
}

// Answers heartbeats with given round trips, one heartbeat a second.
LinkMeter with_samples(const std::vector<double>& rtts_ms) {
    LinkMeter meter;
    double now = 0.0;  // keeps 2.5 ms an exact half
    for (double rtt : rtts_ms) {
        std::int64_t seq = meter.begin_heartbeat(now);
        meter.answer(seq, now + rtt / 1000.0);
        now += 1.0;
    }
    return meter;
}

TEST(LinkMeter, FiguresFromSamples) {
    struct Case {
        std::vector<double> rtts;
        LinkMetrics expected;
    };
    const Case cases[] = {
        {{}, {0, 0, 0, 0.0}},    {{37.0}, {37, 37, 0, 0.0}}, {{10.0, 20.0}, {20, 15, 5, 0.0}},
        {{2.5}, {2, 2, 0, 0.0}}, {{3.5}, {4, 4, 0, 0.0}},
    };
    for (const auto& c : cases) EXPECT_EQ(with_samples(c.rtts).metrics(), c.expected);
}

TEST(LinkMeter, WindowKeepsTheLastFiftySamples) {
    std::vector<double> rtts;
    for (int i = 1; i <= 51; ++i) rtts.push_back(i == 1 ? 1000.0 : 10.0);
    LinkMeter meter = with_samples(rtts);
    EXPECT_EQ(meter.sample_count(), SAMPLE_WINDOW);
    EXPECT_EQ(meter.metrics().avg_rtt_ms, 10);  // the 1000 ms sample has left
    EXPECT_EQ(meter.metrics().jitter_ms, 0);
}

TEST(LinkMeter, DelayRateCountsOverdueHeartbeats) {
    LinkMeter meter;
    double start = 50.0;
    std::int64_t first = meter.begin_heartbeat(start);
    EXPECT_EQ(meter.metrics().loss_pct, 0.0);  // the new heartbeat is 0 s old
    meter.calculate(start + 2.0);
    EXPECT_EQ(meter.metrics().loss_pct, 0.0);  // exactly 2.0 s is not overdue yet
    meter.calculate(start + 2.01);
    EXPECT_EQ(meter.metrics().loss_pct, 100.0);

    // A late answer still becomes a sample and leaves the delayed count.
    EXPECT_TRUE(meter.answer(first, start + 3.0));
    EXPECT_EQ(meter.metrics().rtt_ms, 3000);
    EXPECT_EQ(meter.metrics().loss_pct, 0.0);
    EXPECT_FALSE(meter.answer(first, start + 3.1));  // answered already
    EXPECT_EQ(meter.acked(), 1);
}

TEST(LinkMeter, OneDelayedAgainstThreeHundredNinetyNineAnsweredIsPointTwo) {
    LinkMeter meter;
    double now = 0.0;
    for (int i = 0; i < 399; ++i) {
        meter.answer(meter.begin_heartbeat(now), now + 0.01);
        now += 0.02;
    }
    meter.begin_heartbeat(now);
    meter.calculate(now + 2.5);
    EXPECT_EQ(meter.metrics().loss_pct, 0.2);
    EXPECT_EQ(encode_message(heartbeat_message(1, meter.metrics())).find("\"loss_pct\": 0.2}") != std::string::npos,
              true);
}

TEST(LinkMeter, GivesUpAfterTenSecondsAndIgnoresLateAnswers) {
    LinkMeter meter;
    double now = 0.0;
    for (int i = 0; i < 10; ++i) {  // ten answered
        meter.answer(meter.begin_heartbeat(now), now + 0.05);
        now += 0.2;
    }
    // The server goes silent for 20 s of heartbeats.
    std::int64_t first_silent = meter.begin_heartbeat(now);
    for (int i = 0; i < 100; ++i) {
        now += 0.2;
        meter.begin_heartbeat(now);
        meter.forget_old(now);
    }
    EXPECT_LE(meter.pending_count(), 51u);
    EXPECT_FALSE(meter.answer(first_silent, now));  // given up
    meter.calculate(now);
    // About 40 heartbeats between 2 s and 10 s old against 10 answered.
    double delayed = meter.metrics().loss_pct * 10 / (100 - meter.metrics().loss_pct);
    EXPECT_NEAR(delayed, 40, 1.5);
}

TEST(LinkMeter, GiveUpIsMoreThanTenSeconds) {
    LinkMeter meter;
    std::int64_t seq = meter.begin_heartbeat(100.0);
    meter.forget_old(110.0);  // exactly 10.0 s old: still pending
    EXPECT_EQ(meter.pending_count(), 1u);
    EXPECT_TRUE(meter.answer(seq, 110.0));
    EXPECT_EQ(meter.metrics().rtt_ms, 10000);

    seq = meter.begin_heartbeat(200.0);
    meter.forget_old(210.001);
    EXPECT_EQ(meter.pending_count(), 0u);
    EXPECT_FALSE(meter.answer(seq, 210.001));
}

TEST(LinkMeter, ResetStartsFromSequenceOne) {
    LinkMeter meter = with_samples({10, 20, 30});
    meter.reset();
    EXPECT_EQ(meter.metrics(), LinkMetrics{});
    EXPECT_EQ(meter.begin_heartbeat(5.0), 1);
    EXPECT_EQ(meter.acked(), 0);
    EXPECT_EQ(meter.sample_count(), 0u);
}

}  // namespace
}  // namespace wvl
