// Cost of the network thread's per-message work: writing a heartbeat and
// reading a roster of a full party.

#include <benchmark/benchmark.h>

#include "protocol/link_metrics.h"
#include "protocol/wire.h"

namespace {

void heartbeat_encode(benchmark::State& state) {
    // Fifty answered heartbeats, 0.2 s apart and answered after 31 ms, give the meter a history
    // before timing starts, so `metrics()` isn't measured on an empty one. The simulated clock
    // then stands near 10 s and goes on from there.
    wvl::LinkMeter meter;
    double now = 0.0;
    for (int i = 0; i < 50; ++i) {
        meter.answer(meter.begin_heartbeat(now), now + 0.031);
        now += 0.2;
    }
    for (auto _ : state) {
        // The whole pass of the heartbeat task: number, figures, line.
        std::int64_t seq = meter.begin_heartbeat(now);
        std::string line = wvl::encode_message(wvl::heartbeat_message(seq, meter.metrics()));
        // Answering each number within its own pass keeps unanswered heartbeats from piling up as
        // the iterations grow.
        meter.answer(seq, now + 0.03);
        now += 0.2;
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(heartbeat_encode);

std::string five_member_roster() {
    wvl::Json players = wvl::Json::array();
    const char* names[] = {"Ana", "João", "Bia Ação", "Zé", "Lúcia"};
    for (int i = 0; i < 5; ++i)
        players.push_back(wvl::Json{{"name", names[i]},
                                    {"online", true},
                                    {"lagging", i == 3},
                                    {"rtt_ms", 40 + i},
                                    {"last_seen_ms", 0},
                                    {"uptime_seconds", 3600 + i},
                                    {"avg_rtt_ms", 42 + i},
                                    {"jitter_ms", 3},
                                    {"loss_pct", 0.5 * i}});
    wvl::Json roster{
        {"type", "roster"}, {"party_id", "0123456789abcdef0123456789abcdef"}, {"players", players}, {"room_count", 5}};
    std::string line = wvl::encode_message(roster);
    line.pop_back();  // the reader hands lines over without their feed
    return line;
}

void roster_parse(benchmark::State& state) {
    const std::string line = five_member_roster();
    for (auto _ : state) {
        // A new reader per pass carries no bytes over from the last one, so its construction is
        // part of the cost.
        wvl::LineReader reader;
        reader.feed(line + "\n");
        // The dereference needs a complete line, which the feed appended above guarantees.
        wvl::Json message = wvl::parse_line(*reader.next_line());
        benchmark::DoNotOptimize(message);
    }
    // The extra byte is the line feed that `five_member_roster` removed and the loop puts back.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (line.size() + 1)));
}
BENCHMARK(roster_parse);

}  // namespace
