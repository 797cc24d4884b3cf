#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/repeated_failure_log.h"

namespace wvl {
namespace {

using namespace std::chrono_literals;

// The limiter over a recording sink and a clock the test moves by hand.
struct Recorder {
    std::vector<std::string> lines;
    std::chrono::steady_clock::time_point now{};
    RepeatedFailureLog log{"Conexão perdida: ", [this](std::string_view line) { lines.emplace_back(line); },
                           [this] { return now; }};

    // The failure every `step` for `times` occurrences.
    void repeat(const std::string& line, int times, std::chrono::milliseconds step = 500ms) {
        for (int i = 0; i < times; ++i) {
            log.write(line);
            now += step;
        }
    }
};

const std::string kRefused = "Conexão perdida: Connection refused";
const std::string kTimeout = "Conexão perdida: tempo esgotado";

TEST(RepeatedFailureLog, ARepeatedFailureIsWrittenOnceThenCountedOnceAMinute) {
    Recorder r;
    r.repeat(kRefused, 120);  // 0 s .. 59.5 s: one line
    EXPECT_EQ(r.lines, std::vector<std::string>{kRefused});
    r.repeat(kRefused, 1);  // 60 s: the 120 repeats, this one included
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1], kRefused + " (repetida mais 120 vezes)");
    r.repeat(kRefused, 119);  // 60.5 s .. 119.5 s
    EXPECT_EQ(r.lines.size(), 2u);
    r.repeat(kRefused, 1);  // 120 s
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], kRefused + " (repetida mais 120 vezes)");

    // A whole day at two a second stays near one line a minute.
    Recorder day;
    day.repeat(kRefused, 2 * 86400);
    EXPECT_LE(day.lines.size(), 1441u);
}

TEST(RepeatedFailureLog, TheFailureIsWrittenAgainWhenItsTextChangesOrTheLinkComesBack) {
    struct Case {
        const char* what;
        std::function<void(Recorder&)> between;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"text changes",
         [](Recorder& r) { r.repeat(kTimeout, 2); },
         {kRefused, kRefused + " (repetida mais 2 vezes)", kTimeout, kTimeout + " (repetida mais 1 vez)", kRefused}},
        {"link comes back",
         [](Recorder& r) { r.log.link_restored(); },
         {kRefused, kRefused + " (repetida mais 2 vezes)", kRefused}},
        {"another line of the thread",
         [](Recorder& r) { r.log.write("Autenticação recusada: Senha incorreta."); },
         {kRefused, kRefused + " (repetida mais 2 vezes)", "Autenticação recusada: Senha incorreta.", kRefused}},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.repeat(kRefused, 3);
        c.between(r);
        r.repeat(kRefused, 1);
        EXPECT_EQ(r.lines, c.expected) << c.what;
    }
}

TEST(RepeatedFailureLog, OtherLinesPassUnchangedAndExitWritesTheLastCount) {
    Recorder r;
    r.log.write("Autenticação recusada: x");
    r.log.write("Autenticação recusada: x");  // never held back, even when identical
    r.log.link_restored();                    // nothing pending: writes nothing
    r.repeat(kRefused, 4);
    r.log.flush();
    r.log.flush();
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Autenticação recusada: x", "Autenticação recusada: x", kRefused,
                                                 kRefused + " (repetida mais 3 vezes)"}));
}

}  // namespace
}  // namespace wvl
