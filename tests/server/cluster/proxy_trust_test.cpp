// The PROXY v2 header's trust through the real program on a node of the
// service: a header from an address --trusted-proxy does not name is
// refused, and so is the trusted balancer's connection without one; with
// one, the node's log shows the player's own address. (HAProxy itself in
// front of a node: the ctest haproxy_front.)

#include <gtest/gtest.h>

#include <array>

#include "tests/server/cluster/cluster_fixture.h"
#include "tests/server/proxy/haproxy_bytes.h"

namespace wvl::test {
namespace {

using ProxyTrustTest = ClusterTest;

// HAProxy's header for a TCP client at `source` reaching 127.0.0.1:8765.
std::string header_from(std::array<unsigned, 4> source) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string address;
    for (unsigned byte : source) address += std::string{hex[byte >> 4], hex[byte & 15]};
    return proxy::test_bytes::from_hex(proxy::test_bytes::SIGNATURE + "2111000c" + address + "7f0000019c40223d");
}

TEST_F(ProxyTrustTest, OnlyTheTrustedBalancerMayAndMustSendTheHeader) {
    const auto nodes = start_nodes(1, {"--trusted-proxy", "127.0.0.2"});
    ASSERT_FALSE(HasFailure());
    Node& node = *nodes[0];
    const struct {
        const char* what;
        const char* source;
        std::string header;
        const char* outcome;  // the answer's type, or "closed"
        const char* logged;
    } cases[] = {
        {"a header from an address not trusted", "127.0.0.3", header_from({203, 0, 113, 7}), "closed",
         "PROXY header from an address not trusted as a proxy"},
        {"the balancer without a header", "127.0.0.2", "", "closed",
         "connection from a trusted proxy without a PROXY header"},
        {"the balancer with a header", "127.0.0.2", header_from({198, 51, 100, 9}), "ready",
         "accepted from 198.51.100.9 through a proxy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LineClient& ana = player(ANA);
        const Json answer = ana.sign_in(node.port(), LineClient::Connect().from(c.source, c.header));
        EXPECT_EQ(answer.is_null() ? std::string("closed") : answer.value("type", ""), c.outcome) << answer.dump();
        EXPECT_TRUE(node.wait_log(c.logged)) << node.log();
        ana.drop();
    }
    EXPECT_EQ(node.count_in_log("accepted from 203.0.113.7"), 0u);
}

}  // namespace
}  // namespace wvl::test
