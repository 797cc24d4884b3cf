// The lines written and read without a JSON document must be the document
// way's, byte for byte and figure for figure.

#include "server/party/fast_lines.h"

#include <gtest/gtest.h>

#include "protocol/link_metrics.h"
#include "protocol/wire.h"
#include "server/party/sign_in.h"

namespace wvl::party {
namespace {

// Builds the line as the document encoder writes it, minus the final newline, because the readers
// under test take a line without its terminator.
std::string client_heartbeat(std::int64_t seq, LinkMetrics metrics) {
    std::string line = encode_message(heartbeat_message(seq, metrics));
    line.pop_back();
    return line;
}

// One row of the table; its name also becomes the suffix of the generated test, so it must be
// unique and made of letters, digits and underscores.
struct HeartbeatCase {
    const char* name;
    std::string line;
    bool fast;  // read without a document
};

void PrintTo(const HeartbeatCase& c, std::ostream* os) { *os << c.name; }

class HeartbeatLineTest : public ::testing::TestWithParam<HeartbeatCase> {};

// Reads one line both ways. The fast reader must first agree with the row on whether it takes the
// line at all; a line it declines has nothing further to compare, since the document way handles
// it.
TEST_P(HeartbeatLineTest, ReadsWhatTheDocumentReadsAndAnswersTheSamePong) {
    const HeartbeatCase& c = GetParam();
    const auto fast = read_heartbeat_line(c.line);
    ASSERT_EQ(fast.has_value(), c.fast) << c.line;
    if (!fast) return;
    const Json message = parse_line(c.line);
    std::string pong;
    append_pong_line(pong, fast->seq);
    // Compares whole encoded lines, so the sequence number must be written just as the document
    // writes it, even for the row that sends -0.
    EXPECT_EQ(pong, encode_message(pong_for(message)));
    const MemberFigures expected = read_figures(message["metrics"]);
    EXPECT_EQ(fast->figures.rtt_ms, expected.rtt_ms);
    EXPECT_EQ(fast->figures.avg_rtt_ms, expected.avg_rtt_ms);
    EXPECT_EQ(fast->figures.jitter_ms, expected.jitter_ms);
    // Exact equality and not a tolerance: rows such as 12.349999 and 0.05 fail if the two ways
    // round differently.
    EXPECT_EQ(fast->figures.loss_pct, expected.loss_pct);
}

// The two halves join around a sequence number and the row supplies the rest: HEAD + "3" + METRICS
// + "5, ..." begins {"type": "heartbeat", "seq": 3, "metrics": {"rtt_ms": 5. The spaces after
// colons and commas matter, as the other_spacing row shows.
const std::string HEAD = R"({"type": "heartbeat", "seq": )";
const std::string METRICS = R"(, "metrics": {"rtt_ms": )";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatLineTest,
    ::testing::Values(
        HeartbeatCase{"client_quiet_link", client_heartbeat(1, {31, 30, 2, 0.0}), true},
        HeartbeatCase{"client_lossy_link", client_heartbeat(987654, {412, 380, 95, 37.5}), true},
        HeartbeatCase{"client_odd_loss", client_heartbeat(7, {1, 1, 0, 12.349999}), true},
        HeartbeatCase{"loss_over_a_hundred", HEAD + "3" + METRICS + R"(5, "avg_rtt_ms": 5, "jitter_ms": 0, "loss_pct": 100.05}})", true},
        HeartbeatCase{"loss_half_tenths", HEAD + "3" + METRICS + R"(5, "avg_rtt_ms": 5, "jitter_ms": 0, "loss_pct": 0.05}})", true},
        HeartbeatCase{"figures_past_ten_minutes", HEAD + "3" + METRICS + R"(9000000, "avg_rtt_ms": 600001, "jitter_ms": 2.5, "loss_pct": 0}})", true},
        HeartbeatCase{"negative_figures", HEAD + "-4" + METRICS + R"(-5, "avg_rtt_ms": -0.5, "jitter_ms": -0, "loss_pct": -3.0}})", true},
        HeartbeatCase{"largest_seq", HEAD + "999999999999999999" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", true},
        HeartbeatCase{"minus_zero_seq", HEAD + "-0" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", true},
        // The document way for everything else.
        HeartbeatCase{"seq_of_nineteen_digits", HEAD + "1234567890123456789" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", false},
        HeartbeatCase{"seq_with_a_fraction", HEAD + "1.5" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", false},
        HeartbeatCase{"seq_as_text", HEAD + R"("12")" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", false},
        HeartbeatCase{"leading_zero", HEAD + "01" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", false},
        HeartbeatCase{"exponent", HEAD + "1" + METRICS + R"(1e3, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", false},
        HeartbeatCase{"other_spacing", R"({"type":"heartbeat","seq":1,"metrics":{"rtt_ms":1,"avg_rtt_ms":1,"jitter_ms":1,"loss_pct":0.0}})", false},
        HeartbeatCase{"other_order", HEAD + "1" + R"(, "metrics": {"avg_rtt_ms": 1, "rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0}})", false},
        HeartbeatCase{"more_members", HEAD + "1" + METRICS + R"(1, "avg_rtt_ms": 1, "jitter_ms": 1, "loss_pct": 0.0, "x": 1}})", false},
        HeartbeatCase{"trailing_bytes", client_heartbeat(1, {1, 1, 1, 0.0}) + " ", false},
        HeartbeatCase{"carriage_return", client_heartbeat(1, {1, 1, 1, 0.0}) + "\r", false},
        HeartbeatCase{"no_metrics", HEAD + "1}", false},
        HeartbeatCase{"cut_short", HEAD + "1" + METRICS + "1", false}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// Rosters of every kind of member, their names with every character the
// writer escapes, written both ways.
TEST(RosterLine, IsTheDocumentsLineByteForByte) {
    // The rules read this variable by reference, so assigning to it below moves their clock.
    Millis now = 0;
    std::vector<Json> sent;
    unsigned char next = 1;
    PartyRules rules(
        PartySettings{}, [&] { return now; }, [&](SessionId, const Json& m) { sent.push_back(m); },
        [&](unsigned char* bytes, std::size_t size) {
            // Predictable bytes 1, 2, 3 and so on replace randomness, which keeps the run
            // repeatable.
            for (std::size_t i = 0; i < size; ++i) bytes[i] = next++;
        });
    // Session s takes entry s - 1. Between them the names hold quotes, backslashes, tab and line
    // breaks, other control characters, a four-byte character and, in the last one, broken UTF-8
    // that both writers must treat alike.
    const std::vector<std::string> names = {"Ana",
                                            "Jo\xC3\xA3o \"o \\\\ arqueiro\"",
                                            "tab\tline\nret\r",
                                            "\x01\x08\x0C\x1F\x7F",
                                            "\xF0\x9F\x8F\xB9",
                                            "\xC3 broken \xE2\x80"};
    std::string out;
    // Session 99 never entered a party. The call must return false and also leave the output
    // string untouched.
    EXPECT_FALSE(rules.append_roster_line(99, out)) << "the lobby has no roster";
    EXPECT_TRUE(out.empty());

    // Both lines are made from the same state at the same clock reading, so any difference comes
    // from the writers. The ASSERT leaves only this lambda, and the test goes on to the next
    // check.
    auto check = [&](SessionId session, const char* when) {
        std::string line;
        ASSERT_TRUE(rules.append_roster_line(session, line)) << when;
        EXPECT_EQ(line, encode_message(rules.roster(session))) << when;
    };
    const PartyDetails party =
        *rules.enter(1, {"k0", names[0]}, PartyRequest::create("0123456789abcdef0123456789abcdef", "Aurera", "Asura"));
    // Taken before the first heartbeat, to cover a member whose figures are not known yet.
    check(1, "alone, no figures");
    for (SessionId s = 2; s <= 5; ++s)
        rules.enter(s, {"k" + std::to_string(s), names[s - 1]}, PartyRequest::join(party.code));
    // One row per session, from ordinary values through fractional losses to 600000 ms and 100
    // percent.
    const std::vector<MemberFigures> figures = {
        {31, 30, 2, 0.0}, {412, 380, 95, 37.5}, {600000, 600000, 600000, 100.0}, {1, 2, 3, 12.3}, {0, 0, 0, 0.1}};
    now = 1234;
    for (SessionId s = 1; s <= 5; ++s)
        for (int beat = 0; beat < 5; ++beat) rules.heartbeat(s, figures[s - 1]);
    // Time jumps without a tick, so the presence pass has not acted on the long silence when this
    // roster is written.
    now = 987654;
    check(3, "five members with figures, lagging ones among them");
    rules.detach(4);
    // The detached member shows as offline only after time has passed and a tick has run, so both
    // steps come before the check.
    now += 6000;
    rules.tick();
    check(2, "one offline");
    // Session 5 has to go first to free a place in the party of five. The newcomer then brings the
    // name with broken UTF-8.
    rules.leave(5);
    rules.enter(6, {"k6", names[5]}, PartyRequest::join(party.code));
    check(6, "one left, another came");
}

}  // namespace
}  // namespace wvl::party
