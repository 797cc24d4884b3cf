// The figures lines between nodes: what one node writes the other reads
// back, and what does not read is refused at the line that breaks it.

#include <gtest/gtest.h>

#include <vector>

#include "server/cluster/figures_lines.h"

namespace wvl::cluster {
namespace {

std::vector<FiguresEntry> read_all(std::string_view payload, bool* whole = nullptr) {
    std::vector<FiguresEntry> out;
    const bool ok = read_figures_lines(payload, [&](const FiguresEntry& e) { out.push_back(e); });
    if (whole) *whole = ok;
    return out;
}

TEST(FiguresLines, WhatANodeWritesTheOthersReadBack) {
    std::string payload(FIGURES_HEAD);
    const party::MemberFigures ana = party::figures_from(41, 38, 5, 12.3);
    ASSERT_TRUE(append_figures_line(payload, FiguresEntry{"p1", "key-ana", ana, 180, 3600, 7}));
    ASSERT_TRUE(append_figures_line(payload, FiguresEntry{"p1", "key-bia", {}, 0, 0, 7}));
    bool whole = false;
    const auto entries = read_all(payload, &whole);
    EXPECT_TRUE(whole);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].party_id, "p1");
    EXPECT_EQ(entries[0].key, "key-ana");
    EXPECT_EQ(entries[0].figures.avg_rtt_ms, 38);
    EXPECT_DOUBLE_EQ(entries[0].figures.loss_pct, 12.3);
    EXPECT_EQ(entries[0].last_seen_ms, 180);
    EXPECT_EQ(entries[0].uptime_s, 3600);
    EXPECT_EQ(entries[0].version, 7);
    // An id that would not read back is never written.
    std::string bad;
    EXPECT_FALSE(append_figures_line(bad, FiguresEntry{"p 1", "k", {}, 0, 0, 1}));
    EXPECT_FALSE(append_figures_line(bad, FiguresEntry{"p1", "k\n", {}, 0, 0, 1}));
    EXPECT_TRUE(bad.empty());
}

TEST(FiguresLines, ALineThatDoesNotReadStopsTheMessageThere) {
    struct Case {
        const char* payload;
        std::size_t read;
        bool whole;
    };
    const Case cases[] = {
        {"F\n", 0, true},
        {"F\np1 k 1 2 3 4 5 6 7\n", 1, true},
        {"F\np1 k 1 2 3 4 5 6 7\np2 k 1 2 x 4 5 6 7\n", 1, false},  // not a number
        {"F\np1 k 1 2 3 4 5 6\n", 0, false},                        // a figure short
        {"F\np1 k 1 2 3 4 5 6 7 8\n", 0, false},                    // one too many
        {"F\np1 k 1 2 3 4 5 6 7", 0, false},                        // cut short
        {"{\"k\": \"f\"}", 0, false},                               // not figures at all
    };
    for (const auto& c : cases) {
        bool whole = !c.whole;
        EXPECT_EQ(read_all(c.payload, &whole).size(), c.read) << c.payload;
        EXPECT_EQ(whole, c.whole) << c.payload;
    }
    // Figures out of range are clamped as a heartbeat's are.
    const auto wild = read_all("F\np1 k -5 99999999 3 5000 0 0 1\n");
    ASSERT_EQ(wild.size(), 1u);
    EXPECT_EQ(wild[0].figures.rtt_ms, 0);
    EXPECT_DOUBLE_EQ(wild[0].figures.loss_pct, 100.0);
}

}  // namespace
}  // namespace wvl::cluster
