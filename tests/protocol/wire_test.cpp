/*
 * Pins the wire format and the readers on top of it: payloads become text through encode_message,
 * raw bytes become lines through LineReader, and lines become objects through parse_line.
 * read_seq, is_set and inserted_text then pull values out of a parsed message. Expected text is
 * compared byte for byte, so spacing, key order and number formatting are part of the contract.
 * Bad input from the peer has one outcome, a LinkError.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/link_error.h"
#include "protocol/link_metrics.h"
#include "protocol/wire.h"

namespace wvl {
namespace {

TEST(WireFormat, WritesExactLines) {
    struct Case {
        Json payload;
        std::string line;
    };
    // Zero shows that the integer metrics print as 0 while loss_pct keeps its decimal point as
    // 0.0, even for a default LinkMetrics.
    const Case cases[] = {
        {heartbeat_message(1, LinkMetrics{}),
         R"({"type": "heartbeat", "seq": 1, "metrics": {"rtt_ms": 0, "avg_rtt_ms": 0, "jitter_ms": 0, "loss_pct": 0.0}})"
         "\n"},
        {heartbeat_message(42, LinkMetrics{31, 30, 4, 12.5}),
         R"({"type": "heartbeat", "seq": 42, "metrics": {"rtt_ms": 31, "avg_rtt_ms": 30, "jitter_ms": 4, "loss_pct": 12.5}})"
         "\n"},
        {heartbeat_message(7, LinkMetrics{0, 0, 0, 100.0}),
         R"({"type": "heartbeat", "seq": 7, "metrics": {"rtt_ms": 0, "avg_rtt_ms": 0, "jitter_ms": 0, "loss_pct": 100.0}})"
         "\n"},
        {roster_request_message(), "{\"type\": \"roster_request\"}\n"},
        {leave_message(), "{\"type\": \"leave\"}\n"},
        // Accented letters travel as UTF-8, never as escapes.
        {Json{{"type", "auth"}, {"player_name", "João Ação"}},
         "{\"type\": \"auth\", \"player_name\": \"João Ação\"}\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_message(c.payload), c.line);
}

TEST(LineReader, SplitsLinesAcrossReads) {
    LineReader reader;
    // The first feed ends in the middle of the second object. The unfinished tail has to stay
    // buffered, giving nullopt for now, and join up with the next feed.
    reader.feed("{\"a\": 1}\n{\"b\"");
    EXPECT_EQ(reader.next_line(), "{\"a\": 1}");
    EXPECT_EQ(reader.next_line(), std::nullopt);
    reader.feed(": 2}\n\n{\"c\": 3}\n");
    EXPECT_EQ(reader.next_line(), "{\"b\": 2}");
    // Two line feeds in a row yield an empty line, which is a value and differs from nullopt,
    // meaning no complete line yet.
    EXPECT_EQ(reader.next_line(), "");
    EXPECT_EQ(reader.next_line(), "{\"c\": 3}");
    EXPECT_EQ(reader.next_line(), std::nullopt);
}

TEST(LineReader, AcceptsTheLongestLineAndRefusesOneByteMore) {
    std::string longest(MAX_LINE_BYTES, 'x');
    LineReader ok;
    ok.feed(longest.substr(0, 1000));
    EXPECT_EQ(ok.next_line(), std::nullopt);
    // The limit counts the bytes before the line feed, summed over feeds: 1000 first, then
    // MAX_LINE_BYTES - 1000, with the line feed itself not counted.
    ok.feed(longest.substr(1000) + "\n");
    EXPECT_EQ(ok.next_line()->size(), MAX_LINE_BYTES);

    LineReader complete;  // the whole line and its feed in one read
    complete.feed(longest + "x\n");
    EXPECT_THROW(complete.next_line(), LinkError);

    LineReader partial;  // refused before the line feed ever comes
    partial.feed(longest + "x");
    // Without this early refusal, a peer that never sends a line feed could make the buffer grow
    // without bound. The error comes from next_line, not from feed.
    EXPECT_THROW(partial.next_line(), LinkError);
}

TEST(ParseLine, RefusesWhatIsNotAJsonObject) {
    const std::string bad[] = {
        "not json",
        "{\"type\": \"pong\"",  // cut short
        "[1, 2]",               // not an object
        "\"text\"",
        "42",
        "",
        "{\"name\": \"\xC3\x28\"}",          // bad UTF-8 inside a string
        "\xFF{}",                            // bad UTF-8 outside
        "\xEF\xBB\xBF{\"type\": \"pong\"}",  // byte-order mark
        std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'),
    };
    for (const auto& line : bad) EXPECT_THROW(parse_line(line), LinkError) << line;
    // A trailing carriage return is accepted, so lines ending in CR LF parse too.
    EXPECT_EQ(parse_line("{\"type\": \"pong\", \"seq\": 3}\r")["seq"], 3);
    EXPECT_EQ(parse_line("{\"name\": \"Jo\xC3\xA3o\"}")["name"], "João");
    // The object takes one level and the arrays MAX_JSON_DEPTH - 1, which lands exactly on the
    // limit; the last bad case above is one level deeper.
    std::string deep = "{\"a\": " + std::string(MAX_JSON_DEPTH - 1, '[') + std::string(MAX_JSON_DEPTH - 1, ']') + "}";
    EXPECT_NO_THROW(parse_line(deep));
}

TEST(ReadSeq, ReadsIntegersFractionsAndDecimalText) {
    struct Case {
        const char* message;
        std::int64_t seq;
    };
    // A missing seq reads as 0. Fractions are cut toward zero, so -4.9 gives -4 and not -5, and a
    // value beyond the signed range is held at INT64_MAX.
    const Case cases[] = {
        {R"({"type": "pong"})", 0}, {R"({"seq": 17})", 17},   {R"({"seq": -3})", -3},
        {R"({"seq": 4.9})", 4},     {R"({"seq": -4.9})", -4}, {R"({"seq": " 12 "})", 12},
        {R"({"seq": "+8"})", 8},    {R"({"seq": "-8"})", -8}, {R"({"seq": 18446744073709551615})", INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(read_seq(Json::parse(c.message)), c.seq) << c.message;

    // A seq that is present but null is refused, unlike an absent one. Text must be a whole
    // integer: "1.5" fails although the number 4.9 is accepted.
    const char* unreadable[] = {R"({"seq": null})",  R"({"seq": [1]})", R"({"seq": {}})",   R"({"seq": "abc"})",
                                R"({"seq": "1.5"})", R"({"seq": ""})",  R"({"seq": "- 1"})"};
    for (const char* message : unreadable) EXPECT_THROW(read_seq(Json::parse(message)), LinkError) << message;
}

TEST(IsSet, FollowsTheSetMemberRule) {
    Json message = Json::parse(R"({"null": null, "false": false, "zero": 0, "fzero": 0.0, "empty": "", "list": [],
        "object": {}, "true": true, "one": 1, "text": "x", "items": [0], "account": {"id": 1}})");
    // An absent key counts as unset, just like null, zero and empty containers.
    for (const char* unset : {"null", "false", "zero", "fzero", "empty", "list", "object", "absent"})
        EXPECT_FALSE(is_set(message, unset)) << unset;
    // A container counts by its size, not its content: [0] is set although its only element is
    // zero.
    for (const char* set : {"true", "one", "text", "items", "account"}) EXPECT_TRUE(is_set(message, set)) << set;
}

TEST(InsertedText, KeepsTextAndWritesOtherValuesAsJson) {
    Json message = Json::parse(R"({"a": "8", "b": 8, "c": 7.5, "d": null})");
    EXPECT_EQ(inserted_text(message, "a"), "8");
    EXPECT_EQ(inserted_text(message, "b"), "8");
    EXPECT_EQ(inserted_text(message, "c"), "7.5");
    EXPECT_EQ(inserted_text(message, "d"), "null");
    // A missing key is written the same way as an explicit null.
    EXPECT_EQ(inserted_text(message, "e"), "null");
}

}  // namespace
}  // namespace wvl
