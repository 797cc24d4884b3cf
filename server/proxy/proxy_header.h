#pragma once

// The PROXY protocol's version 2 header, which a load balancer (HAProxy's
// `send-proxy-v2`) puts before the client's own bytes so that the server sees
// the player's address instead of the balancer's. A pure reader: it is handed
// the first bytes of a connection and says whether they hold a whole header,
// may still become one, cannot be one, or are one that is broken.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace wvl::proxy {

// The twelve bytes every version 2 header starts with.
inline constexpr std::string_view PROXY_V2_SIGNATURE{"\r\n\r\n\0\r\nQUIT\n", 12};
// The fixed part: signature, version and command, family, length.
inline constexpr std::size_t PROXY_V2_FIXED_SIZE = 16;
// The most a header may take, TLVs included. HAProxy's own TLVs (checksum,
// unique id up to 128 bytes, ALPN, authority, TLS facts) fit well within it;
// the bound keeps what a server holds before the first client byte small.
inline constexpr std::size_t PROXY_V2_MAX_SIZE = 1024;

enum class ProxyStatus {
    need_more,  // a header so far: hand more bytes (at least `size` in all)
    not_proxy,  // the bytes do not start with the signature
    malformed,  // the signature, then something no sender may send (`error`)
    local,      // the balancer's own connection (a health check): no addresses
    proxied,    // a client's connection relayed: `source` and `destination`
};

enum class ProxyFamily { ipv4, ipv6 };

struct ProxyEndpoint {
    ProxyFamily family = ProxyFamily::ipv4;
    std::array<std::uint8_t, 16> address{};  // network order; the first 4 for IPv4
    std::uint16_t port = 0;
};

struct ProxyHeader {
    ProxyStatus status = ProxyStatus::need_more;
    // local, proxied: the header's length, where the client's bytes begin;
    // need_more: the length needed before the reader can say more.
    std::size_t size = 0;
    ProxyEndpoint source;
    ProxyEndpoint destination;
    std::string error;  // malformed: what is wrong, for the log
};

// Reads a header from the first bytes of a connection.
ProxyHeader read_proxy_header(std::string_view bytes);

// "203.0.113.7" or "2001:db8::1" (RFC 5952: lower case, the longest run of
// zero groups shortened); an IPv4-mapped IPv6 address ends in dotted form.
std::string address_text(const ProxyEndpoint& endpoint);

}  // namespace wvl::proxy
