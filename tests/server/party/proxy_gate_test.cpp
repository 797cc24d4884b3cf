// The real party server behind a trusted balancer: the PROXY v2 header's
// address is the player's for the caps, known-address sign-ins and the log;
// a header from anyone else, a balancer's connection without one, or one
// that never comes whole is refused, and a health check leaves no trace.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/party/proxy_gate.h"
#include "tests/server/party/bare_socket.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;

constexpr const char* BALANCER_ADDRESS = "127.0.0.2";
constexpr const char* STRANGER_ADDRESS = "127.0.0.3";

std::string v2_header_start(std::uint8_t command, std::uint8_t family, std::uint16_t length) {
    std::string bytes("\r\n\r\n\0\r\nQUIT\n", 12);
    bytes += static_cast<char>(command);
    bytes += static_cast<char>(family);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xff);
    return bytes;
}

// A PROXY command for a TCP client at `source` (IPv4) reaching the balancer.
std::string proxied_header(std::array<std::uint8_t, 4> source, std::uint16_t port = 40000) {
    std::string bytes = v2_header_start(0x21, 0x11, 12);
    for (auto b : source) bytes += static_cast<char>(b);
    bytes += std::string("\x7f\x00\x00\x01", 4);
    bytes += static_cast<char>(port >> 8);
    bytes += static_cast<char>(port & 0xff);
    bytes += std::string("\x22\x3d", 2);  // 8765
    return bytes;
}

// The balancer's health check: LOCAL, no addresses.
std::string local_header() { return v2_header_start(0x20, 0x00, 0); }

// How one raw sign-in ended: the answer's type or error code, or "closed".
std::string sign_in_through(RawClient& raw, const char* name, const std::string& login, const std::string& password) {
    if (!raw.connect()) return "closed";
    raw.send(RawClient::auth(name, login, password, LOBBY));
    Json answer = raw.read(10s);
    if (answer.is_null()) return "closed";
    return answer.value("type", "") == "error" ? answer.value("code", "") : answer.value("type", "");
}

class ProxyGateTest : public ServerFixture {
protected:
    void start_behind(const std::string& trusted) {
        _options.trusted_proxies = proxy::TrustedProxies::parse(trusted);
        start_server();
    }
    std::size_t lines_with(const std::string& fragment) {
        std::size_t count = 0;
        for (const auto& line : server_log()) count += line.find(fragment) != std::string::npos;
        return count;
    }
};

// Every connection comes from the balancer's one address, yet the caps,
// the known-address allowance and the log go by the player's address in
// the header: a full cap at one player's address leaves another's alone.
TEST_F(ProxyGateTest, TheHeadersAddressIsThePlayersForCapsKnownSignInsAndTheLog) {
    _options.waiting_per_address = 1;
    start_behind("127.0.0.0/30");
    const auto nat = proxied_header({203, 0, 113, 7});
    {
        RawClient bia(port(), BALANCER_ADDRESS);
        bia.send_first(nat);
        ASSERT_EQ(sign_in_through(bia, "Bia", BIA_LOGIN, BIA_PASSWORD), "ready");
    }
    EXPECT_TRUE(logged("accepted from 203.0.113.7 through a proxy"));

    // A stranger holding the one place at 203.0.113.7 while its header was
    // read and after: the next from there is on the known allowance.
    BareSocket waiting(port(), BALANCER_ADDRESS);
    waiting.write(nat);
    ASSERT_FALSE(waiting.closed_within(300ms));

    RawClient stranger(port(), BALANCER_ADDRESS);
    stranger.send_first(nat);
    EXPECT_EQ(sign_in_through(stranger, "Ana", ANA_LOGIN, ANA_PASSWORD), "closed");

    RawClient known(port(), BALANCER_ADDRESS);
    known.send_first(nat);
    EXPECT_EQ(sign_in_through(known, "Bia", BIA_LOGIN, BIA_PASSWORD), "ready");

    // Another player through the same balancer has a place of its own.
    RawClient other(port(), BALANCER_ADDRESS);
    other.send_first(proxied_header({198, 51, 100, 9}));
    EXPECT_EQ(sign_in_through(other, "Ana", ANA_LOGIN, ANA_PASSWORD), "ready");
    EXPECT_TRUE(logged("accepted from 198.51.100.9 through a proxy"));
    EXPECT_EQ(_server->stats().over_cap.load(), 1u);
}

// A header that arrives in two writes is read whole and the client's TLS
// starts right after it.
TEST_F(ProxyGateTest, AHeaderCutInTwoWritesIsStillRead) {
    start_behind(BALANCER_ADDRESS);
    const auto header = proxied_header({192, 0, 2, 44});
    RawClient ana(port(), BALANCER_ADDRESS);
    ana.send_first(header.substr(0, 7));
    ana.send_first(header.substr(7));
    EXPECT_EQ(sign_in_through(ana, "Ana", ANA_LOGIN, ANA_PASSWORD), "ready");
    EXPECT_TRUE(logged("accepted from 192.0.2.44 through a proxy"));
}

// What is refused, and the reason the log gives with the peer's address.
TEST_F(ProxyGateTest, HeadersFromStrangersAndBalancersWithoutOneAreRefused) {
    _options.proxy_header_within = 300ms;
    start_behind(BALANCER_ADDRESS);
    struct Case {
        const char* what;
        const char* source;
        std::string bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"a header from an untrusted address", STRANGER_ADDRESS, proxied_header({203, 0, 113, 7}),
         "PROXY header from an address not trusted as a proxy"},
        {"a balancer's connection starting with TLS", BALANCER_ADDRESS, std::string("\x16\x03\x01\x02\x00\x01", 6),
         "refused a connection from the proxy 127.0.0.2: connection from a trusted proxy without a PROXY header"},
        {"a header that never comes whole", BALANCER_ADDRESS, proxied_header({203, 0, 113, 7}).substr(0, 20),
         "refused a connection from the proxy 127.0.0.2: PROXY header not whole within 300 ms"},
        {"a broken header", BALANCER_ADDRESS, v2_header_start(0x21, 0x31, 0),
         "refused a connection from the proxy 127.0.0.2:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BareSocket connection(port(), c.source);
        connection.write(c.bytes);
        EXPECT_TRUE(connection.closed_within(5s));
        EXPECT_TRUE(logged(c.logged));
    }
    EXPECT_EQ(_server->stats().signed_in.load(), 0u);

    // A direct client from elsewhere is served as ever.
    RawClient bia(port(), STRANGER_ADDRESS);
    EXPECT_EQ(sign_in_through(bia, "Bia", BIA_LOGIN, BIA_PASSWORD), "ready");
}

// The balancer's checks every second get the answer it expects and are
// closed at once and logged not at all, those it resets right after its
// header (HAProxy's way) too: the node may see the reset before it asks the
// socket whom it came from.
TEST_F(ProxyGateTest, AHealthCheckIsAnsweredAndClosedQuietly) {
    start_behind(BALANCER_ADDRESS);
    for (int i = 0; i < 3; ++i) {
        BareSocket check(port(), BALANCER_ADDRESS);
        check.write(local_header());
        EXPECT_EQ(check.until_closed(5s), std::optional<std::string>(party::HEALTH_CHECK_ANSWER));
    }
    for (int i = 0; i < 5; ++i) {
        BareSocket check(port(), BALANCER_ADDRESS);
        check.write(local_header());
        check.reset();
    }
    RawClient bia(port(), BALANCER_ADDRESS);
    bia.send_first(proxied_header({203, 0, 113, 8}));
    ASSERT_EQ(sign_in_through(bia, "Bia", BIA_LOGIN, BIA_PASSWORD), "ready");
    EXPECT_EQ(lines_with("127.0.0.2"), 0u);
    EXPECT_EQ(lines_with("accepted from"), 1u);
    EXPECT_EQ(_server->stats().accepted.load(), 1u);
}

}  // namespace
}  // namespace wvl::test
