// Cost of one roster render for a full party of five, with the order changing
// every time (cards reused and moved, texts updated). Goal: under 1 ms.
#include <QApplication>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include <QImage>
#include <QPainter>

#include "app/window/main_window.h"
#include "overlay/player_card.h"
#include "tests/support/test_environment.h"

namespace {

wvl::Json roster(int shift, int tick) {
    const char* names[] = {"Ana", "Bia", "Caio", "Duda", "Enzo"};
    wvl::Json players = wvl::Json::array();
    for (int i = 0; i < 5; ++i) {
        players.push_back({{"name", names[(i + shift) % 5]},
                           {"online", i != 4},
                           {"lagging", i == 3},
                           {"rtt_ms", 40 + tick % 7},
                           {"avg_rtt_ms", 42},
                           {"jitter_ms", 3},
                           {"loss_pct", 0.5},
                           {"last_seen_ms", 1200 + tick},
                           {"uptime_seconds", 3725 + tick}});
    }
    return players;
}

void BM_RenderRosterFiveMembersReordered(benchmark::State& state) {
    // A session whose link never starts: the benchmark feeds the window.
    wvl::ClientSession session;
    session.load_config();
    auto window = std::make_unique<wvl::MainWindow>(session);
    window->timer()->stop();
    window->expand_panel();
    int tick = 0;
    for (auto _ : state) {
        window->render_roster(roster(tick % 5, tick));
        ++tick;
    }
    QCoreApplication::processEvents();
    window->real_close();
}
BENCHMARK(BM_RenderRosterFiveMembersReordered)->Unit(benchmark::kMicrosecond);

// A party of five with a full minute of history each: one member flapping
// (gaps), one lagging (amber) and three steady ones, as the demo shows them.
std::vector<wvl::PlayerView> flapping_roster(int tick) {
    const char* names[] = {"Ana", "Bia", "Caio", "Duda", "Enzo"};
    wvl::Json players = wvl::Json::array();
    for (int i = 0; i < 5; ++i) {
        const bool online = i != 1 || (tick / 10) % 3 != 0;
        const bool lagging = i == 3 && (tick / 20) % 2 == 0;
        players.push_back({{"name", names[i]},
                           {"online", online},
                           {"lagging", lagging},
                           {"rtt_ms", (lagging ? 320 : 30) + (tick * 7 + i * 13) % 40},
                           {"avg_rtt_ms", 42},
                           {"jitter_ms", 3},
                           {"loss_pct", 0.5},
                           {"last_seen_ms", 1200 + tick},
                           {"uptime_seconds", 3725 + tick}});
    }
    return wvl::read_roster(players);
}

struct HistoryBench {
    wvl::ClientSession session;  // never started, and outlives the window
    std::unique_ptr<wvl::MainWindow> window;
    double t = 1e6;
    int tick = 0;

    HistoryBench() {
        session.load_config();
        window = std::make_unique<wvl::MainWindow>(session);
        window->timer()->stop();
        window->expand_panel();
        for (; tick < 120; ++tick) roster();  // the minute before
        for (auto& [name, card] : window->rows()) card->toggle_details();
        QCoreApplication::processEvents();
    }
    ~HistoryBench() {
        QCoreApplication::processEvents();
        window->real_close();
    }
    void roster() {
        const auto views = flapping_roster(tick);
        window->session().sample_roster(views, t += 0.5);
        window->render_roster(views);
    }
};

// One roster: sample it, update the five cards and draw their five minutes
// of history, as a repaint of the panel does. Goal: under 1 ms.
void BM_RosterWithFiveHistoryLines(benchmark::State& state) {
    HistoryBench bench;
    QImage image(120, 24, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        bench.roster();
        ++bench.tick;
        for (auto& [name, card] : bench.window->rows()) {
            image.fill(Qt::transparent);
            card->history()->render(&image);
        }
    }
}
BENCHMARK(BM_RosterWithFiveHistoryLines)->Unit(benchmark::kMicrosecond);

// Only the drawing of the five history lines, straight into an image.
void BM_PaintFiveHistoryLines(benchmark::State& state) {
    HistoryBench bench;
    QImage image(120, 24, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        for (auto& [name, card] : bench.window->rows()) {
            image.fill(Qt::transparent);
            QPainter painter(&image);
            wvl::paint_link_history(painter, QRectF(0, 0, 120, 24), card->history()->samples());
        }
    }
}
BENCHMARK(BM_PaintFiveHistoryLines)->Unit(benchmark::kMicrosecond);

// The five whole cards with their details open (frame, texts, marks, lines),
// for comparison with the lines alone.
void BM_PaintFiveWholeCards(benchmark::State& state) {
    HistoryBench bench;
    const QSize size = bench.window->rows().begin()->second->size();
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        for (auto& [name, card] : bench.window->rows()) {
            image.fill(Qt::transparent);
            card->render(&image);
        }
    }
}
BENCHMARK(BM_PaintFiveWholeCards)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    wvl::test::TestEnvironment environment;
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
