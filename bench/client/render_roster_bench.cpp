// Cost of one roster render for a full party of five, with the order changing
// every time (cards reused and moved, texts updated). Goal: under 1 ms.
#include <QApplication>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "app/main_window.h"
#include "link/network_thread.h"

namespace {

// The names rotate by `shift` while the flags and figures stay with the position: with shift 1,
// Bia comes first and Ana takes the offline fifth place.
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
    auto window = wvl::MainWindow::create();
    // Neither the window's timer nor its network thread may run beside the measured renders.
    window->timer->stop();
    window->network->stop();
    window->expand_panel();
    int tick = 0;
    for (auto _ : state) {
        // The shift runs 0 to 4 and wraps, so consecutive renders differ in order. Building the
        // JSON is timed too.
        window->render_roster(roster(tick % 5, tick));
        ++tick;
    }
    QCoreApplication::processEvents();
    window->real_close();
}
BENCHMARK(BM_RenderRosterFiveMembersReordered)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "warvel-bench-XXXXXX").string();
    // Must precede the window's creation; if mkdtemp fails, the variable keeps its earlier value.
    if (char* dir = mkdtemp(pattern.data())) setenv("WVL_DATA_DIR", dir, 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt sees only the program name, leaving the benchmark flags for Initialize. Both variables
    // must outlive the QApplication, which keeps referring to them.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
