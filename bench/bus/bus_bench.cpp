// Publish-to-receive lag through Redis between two nodes' buses in this
// process, at a steady rate spread over many channels (a party's news on a
// channel of its own), and the CPU the buses and redis-server spend on it.
//   warvel_bus_bench [--rate MESSAGES_PER_SECOND] [--seconds S] [--channels N] [--bytes B]
// Redis runs on a Unix socket in a temporary folder, as in the tests.

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "server/bus/bus.h"
#include "tests/server/bus/bus_node.h"
#include "tests/server/bus/redis_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

// utime + stime of a process, in seconds.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field, the command name in parentheses, may itself hold spaces or ')', so the
    // text is cut after the last ')'. Skipping two characters lands on field 3, which is why the
    // count starts at 3; 14 and 15 are utime and stime, in clock ticks.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
        if (i == 15) break;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// RUSAGE_SELF sums the user and system time of all the threads in this process, so the publishing
// loop and the handlers are in the figure too.
double own_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Reorders `values` in place, only as far as the asked rank needs. The index is rounded down:
// 50,000 values at p = 0.99 give 49499.01, so element 49499, and p = 1.0 gives the largest. The
// empty case must return first, because size() - 1 would wrap round.
double percentile(std::vector<double>& values, double p) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

}  // namespace

int main(int argc, char** argv) {
    int rate = 5000, seconds = 10, channels = 200, bytes = 200;
    // Options come in pairs; a last name without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        int value = std::atoi(argv[i + 1]);
        if (option == "--rate") rate = value;
        else if (option == "--seconds") seconds = value;
        else if (option == "--channels") channels = value;
        else if (option == "--bytes") bytes = value;
        else {
            std::cerr << "usage: warvel_bus_bench [--rate N] [--seconds S] [--channels N] [--bytes B]\n";
            return 2;
        }
    }
    // Declared before the two nodes so that it outlives them: locals are destroyed in reverse
    // order.
    wvl::test::RedisServer redis;
    wvl::test::BusNode sender(redis.address(), "bench-a");
    wvl::test::BusNode receiver(redis.address(), "bench-b");
    if (!wvl::test::eventually([&] { return sender.connected() && receiver.connected(); })) {
        std::cerr << "bus did not connect\n";
        return 1;
    }
    // Guards `lags_ms` and `received`, which the handlers on the receiver's executor share with
    // this function.
    std::mutex mutex;
    std::vector<double> lags_ms;
    std::size_t received = 0;
    for (int c = 0; c < channels; ++c)
        receiver.bus->subscribe(
            "party." + std::to_string(c), receiver.io.get_executor(), [&](const wvl::bus::BusMessage& message) {
                // The payload starts with its own send time on this clock.
                long long sent = 0;
                // Parsing stops at the space after the number. A "probe" payload has no digits, so
                // `sent` stays 0 and the message is counted without adding a lag.
                std::from_chars(message.payload.data(), message.payload.data() + message.payload.size(), sent);
                const double lag = static_cast<double>(Clock::now().time_since_epoch().count() - sent) / 1e6;
                std::lock_guard lock(mutex);
                if (sent > 0) lags_ms.push_back(lag);
                ++received;
            });
    // Wait until every channel hears a probe.
    if (!wvl::test::eventually([&] {
            for (int c = 0; c < channels; ++c) sender.bus->publish("party." + std::to_string(c), "probe");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            std::lock_guard lock(mutex);
            return received >= static_cast<std::size_t>(channels);
        })) {
        std::cerr << "subscriptions did not take\n";
        return 1;
    }
    {
        // The probes raised the count, and the final comparison with `total` is about timed
        // messages alone.
        std::lock_guard lock(mutex);
        received = 0;
        lags_ms.clear();
    }
    // Twenty bytes are set aside for the send time and its space, so the default 200 leaves 180 of
    // filler. Sizes under 20 give none; without the clamp a negative number would become a huge
    // length.
    const std::string filler(static_cast<std::size_t>(std::max(bytes - 20, 0)), 'x');
    const double redis_before = process_cpu(redis.pid()), own_before = own_cpu();
    const auto start = Clock::now();
    // Widened before the multiplication, so a high rate over a long run does not overflow an int.
    const auto total = static_cast<long long>(rate) * seconds;
    for (long long n = 0; n < total; ++n) {
        // Paced in steps of a millisecond, as a node's news comes.
        const auto due = start + std::chrono::nanoseconds(n * 1'000'000'000LL / rate);
        // Due times count from the start, not from the previous message: at 5,000 a second,
        // message 5 is due after 1 ms. A loop that falls behind sends without sleeping until it
        // has caught up.
        if (Clock::now() < due) std::this_thread::sleep_until(due);
        // The stamp is taken at the publish, not at the due time, so a late loop does not add to
        // the lag.
        sender.bus->publish("party." + std::to_string(n % channels),
                            std::to_string(Clock::now().time_since_epoch().count()) + " " + filler);
    }
    // The result is not checked here: messages still absent after the wait show in the printed
    // counts and in the exit status.
    wvl::test::eventually(
        [&] {
            std::lock_guard lock(mutex);
            return received >= static_cast<std::size_t>(total);
        },
        std::chrono::seconds(10));
    // Includes the wait for the last messages, so missing ones lower the printed rate twice, by
    // their number and by the longer time.
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double redis_cpu = process_cpu(redis.pid()) - redis_before, buses_cpu = own_cpu() - own_before;
    // Held to the end, since percentile() reorders `lags_ms` and a handler could still append to
    // it.
    std::lock_guard lock(mutex);
    const auto figures = receiver.bus->figures();
    std::printf("messages                 %lld sent, %zu received, over %d channels, %d bytes each\n", total, received,
                channels, bytes);
    std::printf("rate                     %.0f messages/s\n", static_cast<double>(received) / elapsed);
    std::printf("lag p50                  %.3f ms\n", percentile(lags_ms, 0.50));
    std::printf("lag p99                  %.3f ms\n", percentile(lags_ms, 0.99));
    std::printf("lag max                  %.3f ms\n", percentile(lags_ms, 1.0));
    std::printf("lag mean (bus figures)   %.3f ms\n",
                figures.lag_count ? figures.lag_sum_ms / static_cast<double>(figures.lag_count) : 0.0);
    std::printf("redis-server CPU         %.1f %% of a core\n", 100 * redis_cpu / elapsed);
    std::printf("both buses' CPU          %.1f %% of a core (this process, the publishing loop included)\n",
                100 * buses_cpu / elapsed);
    return received >= static_cast<std::size_t>(total) ? 0 : 1;
}
