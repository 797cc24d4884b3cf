// Number texts in a process like a Brazilian user's: the Qt application is
// created under a comma-decimal locale, and from then on printf, strtod and
// their kin write and read "0,2". Wire lines, config.json and the cards'
// figures must keep their full stop regardless.
#include <QApplication>
#include <QLabel>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <filesystem>
#include <string>

#include "app/session/client_config.h"
#include "core/paths.h"
#include "core/platform/system.h"
#include "link/tools/linkcheck_options.h"
#include "overlay/player_card.h"
#include "protocol/link_metrics.h"
#include "protocol/wire.h"
#include "tests/support/test_environment.h"

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }

namespace wvl {
namespace {

constexpr const char* kCommaLocale = "pt_BR.UTF-8";

class CommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the locale these tests would pass for the wrong reason, so
        // they fail instead; scripts/install-deps.sh generates it.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",")
            << kCommaLocale << " is not available here: run scripts/install-deps.sh";
    }
};

TEST_F(CommaLocale, HeartbeatLinesStayJson) {
    struct Case {
        LinkMetrics metrics;
        const char* line;
    };
    const Case cases[] = {
        {LinkMetrics{},
         R"({"type": "heartbeat", "seq": 7, "metrics": {"rtt_ms": 0, "avg_rtt_ms": 0, "jitter_ms": 0, "loss_pct": 0.0}})"},
        {LinkMetrics{31, 30, 4, 12.5},
         R"({"type": "heartbeat", "seq": 7, "metrics": {"rtt_ms": 31, "avg_rtt_ms": 30, "jitter_ms": 4, "loss_pct": 12.5}})"},
        {LinkMetrics{0, 0, 0, 100.0},
         R"({"type": "heartbeat", "seq": 7, "metrics": {"rtt_ms": 0, "avg_rtt_ms": 0, "jitter_ms": 0, "loss_pct": 100.0}})"},
    };
    for (const auto& c : cases) {
        const std::string line = encode_message(heartbeat_message(7, c.metrics));
        EXPECT_EQ(line, std::string(c.line) + "\n");
        Json back;
        ASSERT_NO_THROW(back = parse_line(std::string_view(line).substr(0, line.size() - 1))) << line;
        EXPECT_EQ(back["metrics"]["loss_pct"].get<double>(), c.metrics.loss_pct);
    }
}

TEST_F(CommaLocale, MeterRoundsTiesToEvenAndWritesThem) {
    // 399 answered and one overdue heartbeat: exactly 0.25 %, which gives 0.2.
    LinkMeter meter;
    double now = 0.0;
    for (int i = 0; i < 399; ++i) {
        meter.answer(meter.begin_heartbeat(now), now + 0.01);
        now += 0.2;
    }
    meter.begin_heartbeat(now);
    meter.calculate(now + 2.5);
    EXPECT_EQ(meter.metrics().loss_pct, 0.2);
    EXPECT_NE(encode_message(heartbeat_message(400, meter.metrics())).find("\"loss_pct\": 0.2}}\n"), std::string::npos);
    EXPECT_EQ(round_one_decimal(0.35), 0.3);
    EXPECT_EQ(round_one_decimal(100.0 / 3), 33.3);
}

TEST_F(CommaLocale, ServerNumbersAreReadWithAFullStop) {
    const Json roster =
        parse_line(R"({"type": "roster", "players": [{"name": "Ana", "loss_pct": 12.5, "rtt_ms": 41}]})");
    EXPECT_EQ(roster["players"][0]["loss_pct"].get<double>(), 12.5);
    EXPECT_EQ(read_seq(parse_line(R"({"type": "pong", "seq": "42"})")), 42);
}

TEST_F(CommaLocale, ConfigurationSavesAndLoadsTheSameNumbers) {
    const std::filesystem::path path = places().config_path;
    ClientConfig config;
    config.player_name = "Zé";
    config.hud_layout.icon_position = Point{-5, 10};
    save_config_file(config, path);
    const std::string text = test::read_bytes(path);
    const std::string nl(platform::line_ending());
    EXPECT_NE(text.find("  \"heartbeat_interval\": 0.2," + nl), std::string::npos) << text;
    EXPECT_NE(text.find("      -5," + nl + "      10" + nl), std::string::npos) << text;
    EXPECT_EQ(Json::parse(text)["heartbeat_interval"].get<double>(), 0.2);
    EXPECT_EQ(load_config_file(path), config);
}

TEST_F(CommaLocale, CardShowsTheDelayRateWithAFullStop) {
    struct Case {
        Json loss;
        QString line;
    };
    const Case cases[] = {
        {0, "Atrasos 0.0%  ·  Conectado há 2m 5s"},
        {12.25, "Atrasos 12.2%  ·  Conectado há 2m 5s"},
        {0.35, "Atrasos 0.3%  ·  Conectado há 2m 5s"},
        {100, "Atrasos 100.0%  ·  Conectado há 2m 5s"},
    };
    PlayerCard card(nullptr);
    for (const auto& c : cases) {
        const Json entry = {{"name", "Ana"},  {"online", true},     {"rtt_ms", 41},         {"avg_rtt_ms", 40.5},
                            {"jitter_ms", 3}, {"loss_pct", c.loss}, {"uptime_seconds", 125}};
        const QString expected = QStringLiteral("Média 40 ms  ·  Jitter 3 ms\n") + c.line;
        EXPECT_EQ(player_view(entry).details, expected) << c.loss.dump();
        card.update_player(entry);
        EXPECT_EQ(card.details()->text(), expected) << c.loss.dump();
    }
}

TEST_F(CommaLocale, OperatorSecondsTakeAFullStop) {
    EXPECT_EQ(parse_linkcheck_options({"--name", "a", "--login", "b", "--seconds", "2.5"}).seconds, 2.5);
    EXPECT_THROW(parse_linkcheck_options({"--name", "a", "--login", "b", "--seconds", "2,5"}), std::invalid_argument);
}

}  // namespace
}  // namespace wvl

int main(int argc, char** argv) {
    // Its own main: the locale must be in place before the Qt application.
    wvl::test::TestEnvironment environment;
    if (!wvl::platform::env_string("QT_QPA_PLATFORM")) wvl::platform::set_env("QT_QPA_PLATFORM", "offscreen");
    // The user's environment; creating the application applies it with setlocale(LC_ALL, "").
    wvl::platform::set_env("LC_ALL", wvl::kCommaLocale);
    wvl::platform::set_env("LANG", wvl::kCommaLocale);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    // Qt applies it on Unix; on Windows it leaves the C runtime alone, but
    // any library the process loads may apply it all the same.
    std::setlocale(LC_ALL, "");
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
