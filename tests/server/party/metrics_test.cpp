// The operator's metrics: the page read back by a strict reader of the
// Prometheus text format with its counters moving with real sign-ins, and
// the HTTP side against requests a scraper would never send.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "server/party/metrics_endpoint.h"
#include "server/party/metrics_text.h"
#include "tests/server/party/prometheus_reader.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

// One request over a fresh connection; everything the server wrote until it
// closed (or 5 s passed).
std::string http(int port, const std::string& request) {
    // The reply is read to its end on an io_context private to this call, so the 5 s limit covers
    // only this request and needs no thread.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    std::error_code error;
    // A write error is dropped on purpose: an endpoint over its cap may close before the request
    // is out, and the caller judges by the answer alone.
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    // With no completion condition this read ends only when the far side closes, so it relies on
    // the endpoint closing after each answer. Were the connection left open, every call would last
    // the full 5 s.
    asio::async_read(socket, asio::dynamic_buffer(answer), [](std::error_code, std::size_t) {});
    io.run_for(5s);
    return answer;
}

std::string body_of(const std::string& answer) {
    // The head ends at the first blank line, and the 4 skips its two CR LF pairs. An answer
    // without one, such as that of a connection closed at once, gives an empty body.
    const auto blank = answer.find("\r\n\r\n");
    return blank == std::string::npos ? std::string() : answer.substr(blank + 4);
}

TEST(MetricsText, LabelValuesAndHelpReadBackAsWritten) {
    party::MetricsText out;
    // The help holds a backslash and a line break. Both have to be escaped on the page, since a
    // raw line break would start a new line there.
    out.family("warvel_example_total", "counter", "Help with a back\\slash\nand a second line.");
    // A label value stands in quotes, so besides the backslash and the line break it has a quote
    // to escape.
    const std::string odd = "quote \" back \\ line\nend";
    out.sample("warvel_example_total", std::uint64_t{3}, {{"reason", odd}});
    out.sample("warvel_example_total", std::uint64_t{4}, {{"reason", "plain"}});
    out.family("warvel_lag_seconds", "gauge", "Lag.");
    // This sum is 0.30000000000000004 as a double. A page that rounded it to 0.3 would fail the
    // exact comparison below.
    out.sample("warvel_lag_seconds", 0.1 + 0.2);
    party::Histogram waits({0.5, 1});
    // Buckets are cumulative: 0.1 is within 0.5, both 0.7s are within 1, and 3.0 is only within
    // +Inf. That gives counts of 1, 3 and 4, and a sum of 4.5.
    for (double v : {0.1, 0.7, 0.7, 3.0}) waits.observe(v);
    waits.write(out, "warvel_wait_seconds", "Waits.");

    const PrometheusPage page = read_prometheus(out.text());
    EXPECT_EQ(page.help.at("warvel_example_total"), "Help with a back\\slash\nand a second line.");
    // The reader files a sample under its name and its unescaped labels, so the lookup uses the
    // raw value with its quote and line break.
    EXPECT_EQ(page.at("warvel_example_total{reason=\"" + odd + "\"}"), 3);
    EXPECT_EQ(page.at("warvel_lag_seconds"), 0.1 + 0.2) << "numbers read back exactly";
    EXPECT_EQ(page.at("warvel_wait_seconds_bucket{le=\"0.5\"}"), 1);
    EXPECT_EQ(page.at("warvel_wait_seconds_bucket{le=\"1\"}"), 3);
    EXPECT_EQ(page.at("warvel_wait_seconds_bucket{le=\"+Inf\"}"), 4);
    EXPECT_EQ(page.at("warvel_wait_seconds_count"), 4);
    EXPECT_DOUBLE_EQ(page.at("warvel_wait_seconds_sum"), 4.5);
}

TEST(StrictPrometheusReader, RefusesPagesTheFormatDoesNotAllow) {
    const std::string typed = "# TYPE a_total counter\n";
    // One breach each, in order: a sample with no TYPE, no final line break, the same series
    // twice, an unknown escape, a negative counter, a hyphen in a name, a family split by another
    // one, an unquoted label value, buckets that fall from 2 to 1, and a +Inf bucket of 2 against
    // a count of 1.
    for (const std::string& bad : std::vector<std::string>{
             "a_total 1\n", typed + "a_total 1", typed + "a_total{x=\"1\"} 1\na_total{x=\"1\"} 2\n",
             typed + "a_total{x=\"\\t\"} 1\n", typed + "a_total -1\n", typed + "a-total 1\n",
             typed + "# TYPE b gauge\nb 1\na_total 2\n", typed + "a_total{x=1} 1\n",
             "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 1\nh_count 1\n",
             "# TYPE h histogram\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 1\n"})
        EXPECT_THROW(read_prometheus(bad), std::runtime_error) << bad;
}

using MetricsTest = ServerFixture;

TEST_F(MetricsTest, CountersMoveWithRealSignInsAndThePageStaysStrict) {
    // Port 0 lets the system pick a free port; metrics_port() tells which one once the server has
    // started.
    _options.metrics = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    start_server();
    const int metrics = _server->metrics_port();
    ASSERT_GT(metrics, 0);
    // Read before any sign-in, to show that the counters are already on the page at zero and not
    // only after their first event.
    const PrometheusPage before = read_prometheus(body_of(http(metrics, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")));
    EXPECT_EQ(before.at("warvel_sign_ins_total{method=\"password\"}"), 0);
    EXPECT_EQ(before.at("warvel_parties"), 0);
    EXPECT_EQ(before.types.at("warvel_sign_in_queue_wait_seconds"), "histogram");

    // Ana signs in with a password, makes the one party and stays connected to the end, so she is
    // the one player and the one signed-in connection counted below.
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));
    {
        // A refused password counts under its reason and not as a sign-in. The block closes the
        // connection, so it does not linger in the final counts.
        RawClient wrong(port());
        ASSERT_TRUE(wrong.connect());
        wrong.send(RawClient::auth("Bia", BIA_LOGIN, "senha-errada-1", LOBBY));
        EXPECT_EQ(wrong.read().value("code", ""), "invalid_credentials");
    }
    // Outlives the first connection's block, so that the second can sign in with the token the
    // first was given.
    std::string token;
    {
        RawClient caio(port());
        ASSERT_TRUE(caio.connect());
        caio.send(RawClient::auth("Caio", SHARED_LOGIN, SHARED_PASSWORD, LOBBY));
        token = caio.read().value("resume_token", "");
    }
    {
        RawClient again(port());
        ASSERT_TRUE(again.connect());
        Json by_token = RawClient::auth("Caio", SHARED_LOGIN, "", LOBBY);
        by_token["resume_token"] = token;
        again.send(by_token);
        EXPECT_EQ(again.read().value("type", ""), "ready");
    }
    // The raw clients' connections end on the server's side a moment later.
    std::string answer;
    // Waits about 5 s at most for the signed-in connections to fall to Ana's alone. The last
    // answer is kept and checked below, so all the figures come from one page.
    for (int i = 0; i < 100; ++i) {
        answer = http(metrics, "GET /metrics HTTP/1.0\r\n\r\n");
        if (read_prometheus(body_of(answer)).at("warvel_connections{state=\"signed_in\"}") == 1) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    const PrometheusPage after = read_prometheus(body_of(answer));
    // Ana and Caio's first connection; Bia's wrong password is not among them.
    EXPECT_EQ(after.at("warvel_sign_ins_total{method=\"password\"}"), 2);
    EXPECT_EQ(after.at("warvel_sign_ins_total{method=\"token\"}"), 1);
    EXPECT_EQ(after.at("warvel_refusals_total{reason=\"invalid_credentials\"}"), 1);
    EXPECT_EQ(after.at("warvel_parties"), 1);
    EXPECT_EQ(after.at("warvel_players_in_parties"), 1);
    EXPECT_EQ(after.at("warvel_connections{state=\"signed_in\"}"), 1);
    // Ana's connection, the refused one and Caio's two make four; the check is a lower bound.
    EXPECT_GE(after.at("warvel_connections_accepted_total"), 4);
    EXPECT_GE(after.at("warvel_loop_lag_seconds{thread=\"0\"}"), 0);
    // Prometheus names its counters with a _total ending, so a counter added without one fails
    // here.
    for (const auto& [family, type] : after.types) {
        if (type == "counter") {
            EXPECT_TRUE(family.ends_with("_total")) << family;
        }
    }
}

struct RequestCase {
    const char* name;
    // A std::string rather than a char pointer, because the binary case contains a zero byte that
    // would cut a C string short.
    std::string head;
    std::string status;
};

// GoogleTest finds this by its name and argument type, and then shows a failing case by its name
// instead of dumping the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class MetricsRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(MetricsRequestTest, AnswersWithItsStatus) {
    // The response is built straight from the request head, with no socket or server, and a fixed
    // page stands in for the real metrics.
    const std::string answer = party::metrics_response(GetParam().head, [] { return std::string("page\n"); });
    // Including the line end makes the whole status line match, not just its beginning.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + GetParam().status + "\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, MetricsRequestTest,
    ::testing::Values(
        RequestCase{"get", "GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "200 OK"},
        RequestCase{"get_with_query", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", "200 OK"},
        RequestCase{"head", "HEAD /metrics HTTP/1.1\r\n\r\n", "200 OK"},
        RequestCase{"other_path", "GET /admin HTTP/1.1\r\n\r\n", "404 Not Found"},
        RequestCase{"path_prefix", "GET /metricsx HTTP/1.1\r\n\r\n", "404 Not Found"},
        RequestCase{"post", "POST /metrics HTTP/1.1\r\n\r\n", "405 Method Not Allowed"},
        RequestCase{"no_version", "GET /metrics\r\n\r\n", "400 Bad Request"},
        RequestCase{"http2_preface", "PRI * HTTP/2.0\r\n\r\n", "400 Bad Request"},
        RequestCase{"extra_words", "GET /metrics HTTP/1.1 x\r\n\r\n", "400 Bad Request"},
        RequestCase{"binary", std::string("\x16\x03\x01\x00\xa5\x01\r\n\r\n", 10), "400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(MetricsTest, BadClientsOfTheEndpointCostNoOneTheirPage) {
    _options.metrics = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
    start_server();
    const int metrics = _server->metrics_port();
    // A head over 8 KiB is answered and closed.
    const std::string huge = "GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n";
    EXPECT_TRUE(http(metrics, huge).starts_with("HTTP/1.1 431 ")) << "oversized head";
    // Connections that never finish a request hold at most 16 places; one
    // more is closed at once, and a scraper gets in once they have gone.
    asio::io_context io;
    std::vector<std::unique_ptr<tcp::socket>> idle;
    const tcp::endpoint there(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(metrics));
    // None of these requests has the blank line that ends a head, so the endpoint goes on waiting
    // and each one keeps its place.
    for (std::size_t i = 0; i < party::MetricsEndpoint::MAX_CONNECTIONS; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect(there);
        asio::write(*idle.back(), asio::buffer(std::string("GET /metr")));
    }
    // Connecting succeeds in the kernel before the server accepts, so this gives it time to take
    // all of them and fill its places.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(http(metrics, "GET /metrics HTTP/1.1\r\n\r\n"), "") << "over the cap: closed without a word";
    // Destroying the sockets closes them, but the server learns of it a little later, so the
    // scrape below is tried up to 50 times, 100 ms apart.
    idle.clear();
    std::string answer;
    for (int i = 0; i < 50 && !answer.starts_with("HTTP/1.1 200 OK"); ++i) {
        std::this_thread::sleep_for(100ms);
        answer = http(metrics, "GET /metrics HTTP/1.1\r\n\r\n");
    }
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    // The game port served on all along.
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    ana.start();
    EXPECT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
}

}  // namespace
}  // namespace wvl::test
