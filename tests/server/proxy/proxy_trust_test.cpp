// Whom a node believes: the PROXY header only from the balancers named, a
// header on every one of their connections, none from anyone else.

#include "server/proxy/proxy_trust.h"

#include <gtest/gtest.h>

#include "tests/server/proxy/haproxy_bytes.h"

namespace wvl::proxy {
namespace {

using namespace test_bytes;

TEST(TrustedProxiesTest, NamesAddressesAndNetworks) {
    // The list mixes a single address with networks of both families, and the space after the
    // first comma must not matter.
    const TrustedProxies trusted = TrustedProxies::parse("10.0.0.7, 10.0.1.0/24,fd00::/8");
    struct Peer {
        const char* address;
        bool trusted;
    };
    for (const Peer& peer : {Peer{"10.0.0.7", true}, Peer{"10.0.0.8", false}, Peer{"10.0.1.200", true},
                             Peer{"10.0.2.1", false}, Peer{"::ffff:10.0.0.7", true}, Peer{"fd12::1", true},
                             Peer{"fe80::1", false}, Peer{"::ffff:10.0.2.1", false}}) {
        EXPECT_EQ(trusted.contains(asio::ip::make_address(peer.address)), peer.trusted) << peer.address;
    }
    // A prefix of 0 bits covers every address of its own family, but does not reach over to IPv6.
    const TrustedProxies everyone_v4 = TrustedProxies::parse("0.0.0.0/0");
    EXPECT_TRUE(everyone_v4.contains(asio::ip::make_address("203.0.113.9")));
    EXPECT_FALSE(everyone_v4.contains(asio::ip::make_address("2001:db8::9")));
    EXPECT_TRUE(TrustedProxies::parse("").empty());
    // Prefixes one past the family's width, 33 and 129, are refused, and so is a host name:
    // entries must be numeric.
    for (const char* list : {"10.0.0.300", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "10.0.0.7,,::1",
                             "proxy.internal", "10.0.0.7/24/8"}) {
        EXPECT_THROW(TrustedProxies::parse(list), std::invalid_argument) << list;
    }
}

TEST(ProxyGateTest, TakesTheHeaderFromATrustedProxyAloneAndWantsItThere) {
    const std::string tls_hello = from_hex("160301020001");
    struct Case {
        const char* name;
        bool trusted;
        std::string bytes;
        GateAction action;
        // Bytes to drop before the rest is served: 28 for the IPv4 header, which leaves the TLS
        // hello. It stays 0 while waiting, because the part of a header already received is still
        // needed.
        std::size_t consume;
        std::string source;  // "address:port" when relayed
    };
    // The same bytes get opposite answers by who sent them: a bare TLS hello is refused from a
    // trusted proxy and served from a stranger, a header the other way round. A stranger's lone
    // "\r" is refused at once, as it starts the signature and neither TLS nor a JSON line begins
    // so.
    const std::vector<Case> cases = {
        {"trusted: nothing yet", true, "", GateAction::wait, 0, ""},
        {"trusted: part of a header", true, from_hex(IPV4.substr(0, 30)), GateAction::wait, 0, ""},
        {"trusted: a relayed client", true, from_hex(IPV4) + tls_hello, GateAction::serve, 28, "127.0.0.1:40000"},
        {"trusted: with TLVs", true, from_hex(IPV4_TLVS) + tls_hello, GateAction::serve, 44, "127.0.0.1:40000"},
        {"trusted: IPv6", true, from_hex(IPV6), GateAction::serve, 52, "::1:40001"},
        {"trusted: its health check", true, from_hex(HEALTH_CHECK), GateAction::health_check, 16, ""},
        {"trusted: no header", true, tls_hello, GateAction::refuse, 0, ""},
        {"trusted: a broken header", true, from_hex(SIGNATURE + "2112000c7f0000017f0000019c40223d"), GateAction::refuse,
         0, ""},
        {"stranger: nothing yet", false, "", GateAction::wait, 0, ""},
        {"stranger: TLS", false, tls_hello, GateAction::serve, 0, ""},
        {"stranger: a plain wire line", false, "{\"type\":\"auth\"", GateAction::serve, 0, ""},
        {"stranger: a header", false, from_hex(IPV4) + tls_hello, GateAction::refuse, 0, ""},
        {"stranger: a health check", false, from_hex(HEALTH_CHECK), GateAction::refuse, 0, ""},
        {"stranger: the signature's first byte", false, "\r", GateAction::refuse, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const GateDecision decision = decide(c.trusted, c.bytes);
        EXPECT_EQ(decision.action, c.action);
        EXPECT_EQ(decision.consume, c.consume);
        // A reason must be given for a refusal and for nothing else.
        EXPECT_EQ(decision.action == GateAction::refuse, !decision.reason.empty()) << decision.reason;
        // The action alone does not tell whether an address came along: a stranger's TLS is served
        // with relayed false, and a health check consumes 16 bytes yet names no client.
        EXPECT_EQ(decision.relayed, !c.source.empty());
        if (decision.relayed) {
            // The address is joined without brackets, so the IPv6 row reads "::1:40001", its port
            // after the last colon.
            EXPECT_EQ(address_text(decision.source) + ":" + std::to_string(decision.source.port), c.source);
        }
    }
}

}  // namespace
}  // namespace wvl::proxy
