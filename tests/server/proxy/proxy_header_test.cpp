/*
 * Feeds byte strings to read_proxy_header and checks its verdict: the status, the size and, for a
 * proxied connection, both endpoints. One test runs a table of whole, foreign and damaged inputs,
 * the next cuts good headers at every length as a stream might deliver them, and the last checks
 * address_text by itself. Inputs are written as hex and pass through from_hex, which drops an odd
 * last digit without complaint, so a new row needs whole pairs.
 */
#include "server/proxy/proxy_header.h"

#include <gtest/gtest.h>

#include "tests/server/proxy/haproxy_bytes.h"

#include <string>
#include <vector>

namespace wvl::proxy {
namespace {

using namespace test_bytes;

struct Case {
    const char* name;
    std::string hex;
    ProxyStatus status;
    // Bytes the header takes up, or, for need_more, the total wanted so far. The fixed part is 16
    // bytes and ends in the length of the rest: IPV4_TLVS announces 001c, so 16 + 28 = 44.
    std::size_t size;
    std::string source;  // "address port" when proxied
    std::string destination;
};

// A space parts the port from the address, since an IPv6 address has colons of its own.
std::string endpoint_text(const ProxyEndpoint& endpoint) {
    return address_text(endpoint) + " " + std::to_string(endpoint.port);
}

TEST(ProxyHeaderTest, ReadsWhatHaproxySendsAndRefusesWhatNoSenderMay) {
    // Each malformed row breaks one rule. "211103f1" announces 1009 bytes and is refused with none
    // of them there; the UNIX row carries all its 216 bytes, so its family is at fault, not its
    // length. In the last row 17 bytes are announced: 12 of addresses, a 3-byte TLV head claiming
    // 4 bytes, and just 2 of those.
    const std::vector<Case> cases = {
        {"health check", HEALTH_CHECK, ProxyStatus::local, 16, "", ""},
        {"health check with an address block", SIGNATURE + "2011000c7f0000017f0000019c40223d", ProxyStatus::local, 28,
         "", ""},
        {"IPv4 client", IPV4 + HELLO, ProxyStatus::proxied, 28, "127.0.0.1 40000", "127.0.0.1 8765"},
        {"IPv6 client", IPV6 + HELLO, ProxyStatus::proxied, 52, "::1 40001", "::1 8765"},
        {"TLVs skipped", IPV4_TLVS + HELLO, ProxyStatus::proxied, 44, "127.0.0.1 40000", "127.0.0.1 8765"},
        {"a TLS client hello", "160301020001", ProxyStatus::not_proxy, 0, "", ""},
        {"a plain wire line", "7b2274797065223a", ProxyStatus::not_proxy, 0, "", ""},
        {"PROXY version 1 text", "50524f585920544350342031", ProxyStatus::not_proxy, 0, "", ""},
        {"signature broken at its last byte", "0d0a0d0a000d0a515549540b21", ProxyStatus::not_proxy, 0, "", ""},
        {"nothing yet", "", ProxyStatus::need_more, 16, "", ""},
        {"part of the signature", "0d0a0d0a00", ProxyStatus::need_more, 16, "", ""},
        {"fixed part without the addresses", IPV4.substr(0, 40), ProxyStatus::need_more, 28, "", ""},
        {"version 1 in the binary form", SIGNATURE + "1111000c", ProxyStatus::malformed, 0, "", ""},
        {"unknown command", SIGNATURE + "2211000c", ProxyStatus::malformed, 0, "", ""},
        {"longer than the bound, refused before it arrives", SIGNATURE + "211103f1", ProxyStatus::malformed, 0, "", ""},
        {"datagram transport", SIGNATURE + "2112000c7f0000017f0000019c40223d", ProxyStatus::malformed, 0, "", ""},
        {"no address family", SIGNATURE + "21000000", ProxyStatus::malformed, 0, "", ""},
        {"UNIX socket addresses", SIGNATURE + "213100d8" + std::string(432, '0'), ProxyStatus::malformed, 0, "", ""},
        {"addresses cut short", SIGNATURE + "211100087f0000017f000001", ProxyStatus::malformed, 0, "", ""},
        {"TLV head cut short", SIGNATURE + "2111000e7f0000017f0000019c40223d0300", ProxyStatus::malformed, 0, "", ""},
        {"TLV value past the end", SIGNATURE + "211100117f0000017f0000019c40223d030004c440", ProxyStatus::malformed, 0,
         "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProxyHeader header = read_proxy_header(from_hex(c.hex));
        EXPECT_EQ(header.status, c.status);
        // An error text must come with malformed and with no other status.
        EXPECT_EQ(header.status == ProxyStatus::malformed, !header.error.empty()) << header.error;
        // The size of a malformed header is not compared, so the 0 in those rows is a filler.
        if (c.status == ProxyStatus::malformed) continue;
        EXPECT_EQ(header.size, c.size);
        if (c.status != ProxyStatus::proxied) continue;
        EXPECT_EQ(endpoint_text(header.source), c.source);
        EXPECT_EQ(endpoint_text(header.destination), c.destination);
        // Every proxied row must end in HELLO: a size one too small would leave a header byte in
        // front of it, one too large would eat the "h".
        EXPECT_EQ(from_hex(c.hex).substr(header.size), "hello");
    }
}

TEST(ProxyHeaderTest, EveryCutOfAHeaderAsksForMoreAndNeverForLessThanItHas) {
    for (const std::string& hex : {HEALTH_CHECK, IPV4, IPV6, IPV4_TLVS}) {
        const std::string whole = from_hex(hex);
        // The loop stops one short of the whole header, so each cut lacks at least its last byte;
        // the 28 bytes of IPV4 are tried from 0 to 27.
        for (std::size_t cut = 0; cut < whole.size(); ++cut) {
            SCOPED_TRACE(hex + " cut at " + std::to_string(cut));
            const ProxyHeader header = read_proxy_header(std::string_view(whole).substr(0, cut));
            ASSERT_EQ(header.status, ProxyStatus::need_more);
            // A caller that reads until it has `size` bytes would make no progress if this were
            // not above what it holds, and would wait for bytes that may not come if it went past
            // the header's end. With 20 bytes of IPV4 the answer is 28.
            EXPECT_GT(header.size, cut);
            EXPECT_LE(header.size, whole.size());
        }
    }
}

TEST(ProxyHeaderTest, WritesAddressesInTheirShortestForm) {
    struct Text {
        std::string hex;
        const char* text;
    };
    // The longest run of zero groups becomes "::", even when a shorter one comes first:
    // 2001:0:0:1:0:0:0:1 gives 2001:0:0:1::1. A single zero group stays "0", and an IPv4-mapped
    // address ends in dotted form.
    const std::vector<Text> cases = {
        {"cb007107", "203.0.113.7"},
        {"20010db8000000000000000000000001", "2001:db8::1"},
        {"00000000000000000000000000000000", "::"},
        {"00010000000000000000000000000000", "1::"},
        {"20010db8000000010001000100010001", "2001:db8:0:1:1:1:1:1"},
        {"20010000000000010000000000000001", "2001:0:0:1::1"},
        {"fe80abcd000000000000000000000000", "fe80:abcd::"},
        {"00000000000000000000ffffc0000201", "::ffff:192.0.2.1"},
    };
    for (const Text& c : cases) {
        const std::string bytes = from_hex(c.hex);
        ProxyEndpoint endpoint;
        // The length alone picks the family, so a row must hold 4 or 16 bytes.
        endpoint.family = bytes.size() == 4 ? ProxyFamily::ipv4 : ProxyFamily::ipv6;
        for (std::size_t i = 0; i < bytes.size(); ++i) endpoint.address[i] = static_cast<std::uint8_t>(bytes[i]);
        EXPECT_EQ(address_text(endpoint), c.text);
    }
}

}  // namespace
}  // namespace wvl::proxy
