// What one client may make the book's thread do: the lines a signed-in
// connection sends are paced and bounded on its own thread, so a flood of
// them leaves the book's loop, its memory and every other party as they were.

#include <gtest/gtest.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include "server/sqlite.h"
#include "tests/server/party/prometheus_reader.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using BookBoundsTest = ServerFixture;

// The metrics page, or empty when it did not come within 5 s.
std::string metrics_page(int port) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::error_code error;
    asio::write(socket, asio::buffer(std::string("GET /metrics HTTP/1.0\r\n\r\n")), error);
    std::string answer;
    asio::async_read(socket, asio::dynamic_buffer(answer), [](std::error_code, std::size_t) {});
    io.run_for(5s);
    const auto blank = answer.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : answer.substr(blank + 4);
}

// This process's resident memory in MiB; 0 where /proc does not tell, or
// under a sanitizer, which keeps freed memory and shadows of its own.
double resident_mib() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 0;
#endif
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word)
        if (word == "VmRSS:") {
            double kib = 0;
            status >> kib;
            return kib / 1024;
        }
    return 0;
}

std::size_t lines_ending(const std::vector<std::string>& log, const std::string& end) {
    std::size_t n = 0;
    for (const auto& line : log) n += line.ends_with(end);
    return n;
}

TEST_F(BookBoundsTest, ALobbyFloodOfRostersAndLeavesLeavesTheBookAndItsNeighboursAlone) {
    _options.rosters_per_second = ServerOptions{}.rosters_per_second;
    _options.roster_burst = ServerOptions{}.roster_burst;
    _options.metrics = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    RawClient flood(port());
    ASSERT_TRUE(flood.connect());
    flood.send(RawClient::auth("Fura", BIA_LOGIN, BIA_PASSWORD, LOBBY));
    ASSERT_EQ(flood.read()["type"], "ready");

    // A lobby roster has no answer and a leave none either: nothing ever
    // fills the flooder's send queue, and it never reads.
    const double memory_before = resident_mib();
    std::atomic<bool> done{false};
    std::thread writer([&] {
        flood.flood("{\"type\": \"roster_request\"}\n{\"type\": \"leave\"}\n", 1000000);
        done = true;
    });
    const std::size_t pongs_before = EventLog::matching(ana.events.all(), "latency");
    double worst_lag = 0, memory_peak = memory_before;
    const auto until = std::chrono::steady_clock::now() + 60s;
    int after_done = 0;
    while (after_done < 3 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(300ms);
        const std::string page = metrics_page(_server->metrics_port());
        ASSERT_FALSE(page.empty()) << "the book's thread did not answer its metrics page within 5 s";
        worst_lag = std::max(worst_lag, read_prometheus(page).at("warvel_loop_lag_seconds{thread=\"0\"}"));
        memory_peak = std::max(memory_peak, resident_mib());
        if (done) ++after_done;
    }
    writer.join();
    ASSERT_TRUE(done) << "the flood did not end within a minute";

    EXPECT_LT(worst_lag, 0.1);
    if (memory_before > 0) {
        EXPECT_LT(memory_peak - memory_before, 64) << "MiB more than before the flood";
    }
    const auto log = server_log();
    EXPECT_LE(lines_ending(log, "  left"), 1u);
    EXPECT_TRUE(logged("roster requests faster than the pace"));
    // Ana's pongs kept coming all along.
    EXPECT_TRUE(ana.events.wait_for("latency", pongs_before + 10));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "server_down"), 0u);
}

TEST_F(BookBoundsTest, AJournalWriteWaitingOnTheDiskStallsNeitherTheBookNorOtherPlayers) {
    _options.party_db = _dir / "accounts.db";
    _options.metrics = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    RawClient bia(port());
    ASSERT_TRUE(bia.connect());
    bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", ana.party()["code"]}}));
    ASSERT_EQ(bia.read_type("ready")["type"], "ready");
    // Players elsewhere, spread over the network threads.
    std::vector<std::unique_ptr<RawClient>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(std::make_unique<RawClient>(port()));
        ASSERT_TRUE(others.back()->connect());
        others.back()->send(RawClient::auth("Caio", SHARED_LOGIN, SHARED_PASSWORD, LOBBY));
        ASSERT_EQ(others.back()->read()["type"], "ready");
    }

    // Another writer holds the database for 2 s while Bia leaves: her
    // party's journal write waits for it.
    std::optional<sqlite::Database> holder(std::in_place, _dir / "accounts.db");
    holder->exec("BEGIN IMMEDIATE");
    bia.send(Json{{"type", "leave"}});
    ASSERT_TRUE(logged("  left"));
    const auto until = std::chrono::steady_clock::now() + 2s;
    double worst_pong = 0, worst_lag = 0;
    for (int seq = 1; std::chrono::steady_clock::now() < until; ++seq) {
        for (auto& other : others) {
            const auto sent = std::chrono::steady_clock::now();
            other->send(Json{{"type", "heartbeat"}, {"seq", seq}});
            ASSERT_EQ(other->read_type("pong", 5s)["seq"], seq);
            worst_pong =
                std::max(worst_pong, std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        }
        const std::string page = metrics_page(_server->metrics_port());
        ASSERT_FALSE(page.empty()) << "the book's thread did not answer its metrics page within 5 s";
        worst_lag = std::max(worst_lag, read_prometheus(page).at("warvel_loop_lag_seconds{thread=\"0\"}"));
        std::this_thread::sleep_for(100ms);
    }
    holder->exec("COMMIT");
    holder.reset();
    // Generous bounds, far below the 2 s the disk was held.
    EXPECT_LT(worst_pong, 0.25);
    EXPECT_LT(worst_lag, 0.25);
    // The write went through once the lock was free.
    for (const auto& line : server_log()) EXPECT_EQ(line.find("not saved"), std::string::npos) << line;
}

}  // namespace
}  // namespace wvl::test
