/*
 * Pins the exact text write_json produces, so spacing, member order, escapes and line endings all
 * count.
 */
#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "core/number_text.h"

namespace wvl {
namespace {

TEST(JsonWriter, OneLineWithSpacedSeparators) {
    Json value = {
        {"type", "heartbeat"}, {"seq", 1}, {"metrics", {{"rtt_ms", 12}, {"loss_pct", 0.0}}}, {"list", {1, 2}}};
    EXPECT_EQ(write_json(value, {}),
              R"({"type": "heartbeat", "seq": 1, "metrics": {"rtt_ms": 12, "loss_pct": 0.0}, "list": [1, 2]})");
}

TEST(JsonWriter, NumberOverrideByMemberName) {
    JsonFormat format;
    // The hook sees each number's member name: nullopt leaves rtt_ms as the plain 7, while the
    // integer 100 under loss_pct becomes 100.0.
    format.number_text = [](std::string_view key, const Json& n) -> std::optional<std::string> {
        if (key != "loss_pct") return std::nullopt;
        return one_decimal_text(n.get<double>());
    };
    EXPECT_EQ(write_json(Json{{"loss_pct", 100}, {"rtt_ms", 7}}, format), R"({"loss_pct": 100.0, "rtt_ms": 7})");
}

TEST(JsonWriter, StringsAndEscapes) {
    Json value = {{"name", "Zé \"Ana\"\\\n\t\x01\x7f 🐉"}};
    EXPECT_EQ(write_json(value, {}), "{\"name\": \"Zé \\\"Ana\\\"\\\\\\n\\t\\u0001\x7f 🐉\"}");
    JsonFormat ascii;
    ascii.ascii_only = true;
    // With ascii_only even 0x7f is escaped, and the dragon, U+1F409, lies beyond four hex digits
    // and becomes a surrogate pair: 0xF409 splits into 0x3D and 0x009, giving d83d and dc09.
    EXPECT_EQ(write_json(value, ascii), "{\"name\": \"Z\\u00e9 \\\"Ana\\\"\\\\\\n\\t\\u0001\\u007f \\ud83d\\udc09\"}");
}

TEST(JsonWriter, IndentedFormWithLineEnding) {
    JsonFormat format;
    format.indent = 2;
    format.newline = "\r\n";
    // Empty containers stay closed on their line, and no line ending follows the last brace.
    Json value = {{"a", Json::object()}, {"b", Json::array()}, {"c", {{"d", true}}}, {"e", nullptr}};
    EXPECT_EQ(write_json(value, format),
              "{\r\n  \"a\": {},\r\n  \"b\": [],\r\n  \"c\": {\r\n    \"d\": true\r\n  },\r\n  \"e\": null\r\n}");
}

}  // namespace
}  // namespace wvl
