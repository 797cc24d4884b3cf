/*
 * Decodes a binary PROXY protocol v2 header from the start of a byte buffer and prints the
 * addresses it carries. read_proxy_header keeps no state between calls: while bytes are short it
 * answers need_more with the total size wanted, and the caller calls again with the longer buffer
 * from its beginning. Checks run from the signature through the fixed part to the address block
 * and TLVs, and a field is read only after its bytes are known to be present.
 */
#include "server/proxy/proxy_header.h"

#include <algorithm>
#include <cstdio>

namespace wvl::proxy {
namespace {

constexpr unsigned COMMAND_LOCAL = 0x0;
constexpr unsigned COMMAND_PROXY = 0x1;
constexpr unsigned FAMILY_INET = 0x1;
constexpr unsigned FAMILY_INET6 = 0x2;
constexpr unsigned TRANSPORT_STREAM = 0x1;
constexpr std::size_t TLV_HEAD = 3;  // type, then a two-byte length

// char may be signed; without the cast a byte such as 0xff would widen to a negative number and
// spoil the shifts and comparisons.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); }

// Network byte order: 0x01 0xbb gives 1 * 256 + 187 = 443.
std::uint16_t u16_at(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint16_t>(byte_at(bytes, i) << 8 | byte_at(bytes, i + 1));
}

ProxyHeader with_status(ProxyStatus status, std::size_t size) {
    ProxyHeader header;
    header.status = status;
    header.size = size;
    return header;
}

ProxyHeader malformed(std::string error) {
    ProxyHeader header = with_status(ProxyStatus::malformed, 0);
    header.error = "bad PROXY header: " + std::move(error);
    return header;
}

// Source address, destination address, source port, destination port.
void read_addresses(std::string_view block, ProxyFamily family, std::size_t width, ProxyHeader& header) {
    header.source.family = header.destination.family = family;
    // With width 4 the source is at 0, the destination at 4 and the ports at 8 and 10; with width
    // 16 they are at 0, 16, 32 and 34.
    for (std::size_t i = 0; i < width; ++i) {
        header.source.address[i] = byte_at(block, i);
        header.destination.address[i] = byte_at(block, width + i);
    }
    header.source.port = u16_at(block, 2 * width);
    header.destination.port = u16_at(block, 2 * width + 2);
}

}  // namespace

ProxyHeader read_proxy_header(std::string_view bytes) {
    // Compares as much of the signature as has arrived, so foreign traffic is told apart at its
    // first differing byte. An empty buffer matches trivially and yields need_more.
    const std::size_t known = std::min(bytes.size(), PROXY_V2_SIGNATURE.size());
    if (bytes.substr(0, known) != PROXY_V2_SIGNATURE.substr(0, known)) return with_status(ProxyStatus::not_proxy, 0);
    if (bytes.size() < PROXY_V2_FIXED_SIZE) return with_status(ProxyStatus::need_more, PROXY_V2_FIXED_SIZE);

    // One byte holds both: 0x21 is version 2, command 1.
    const unsigned version = byte_at(bytes, 12) >> 4;
    const unsigned command = byte_at(bytes, 12) & 0x0f;
    if (version != 2) return malformed("version " + std::to_string(version));
    if (command != COMMAND_LOCAL && command != COMMAND_PROXY) return malformed("command " + std::to_string(command));
    // The length field counts what follows the fixed 16 bytes: plain IPv4 addresses give 16 + 12 =
    // 28.
    const std::size_t total = PROXY_V2_FIXED_SIZE + u16_at(bytes, 14);
    // Refused before its bytes arrive: nothing waits for a header this long.
    if (total > PROXY_V2_MAX_SIZE) return malformed("too long (" + std::to_string(total) + " bytes)");
    if (bytes.size() < total) return with_status(ProxyStatus::need_more, total);

    // The balancer's own connection: whatever its block holds names no client.
    if (command == COMMAND_LOCAL) return with_status(ProxyStatus::local, total);

    const unsigned family = byte_at(bytes, 13) >> 4;
    const unsigned transport = byte_at(bytes, 13) & 0x0f;
    if (transport != TRANSPORT_STREAM) return malformed("transport " + std::to_string(transport) + " is not TCP");
    std::size_t width = 0;
    ProxyFamily proxy_family = ProxyFamily::ipv4;
    if (family == FAMILY_INET) {
        width = 4;
    } else if (family == FAMILY_INET6) {
        width = 16;
        proxy_family = ProxyFamily::ipv6;
    } else {
        // UNSPEC or UNIX: a relayed client without an IP address cannot be
        // held to the per-address rules.
        return malformed("family " + std::to_string(family) + " carries no IP address");
    }
    // Cut at the header's own end, so bytes already received behind it are never taken for
    // addresses or TLVs.
    const std::string_view block = bytes.substr(PROXY_V2_FIXED_SIZE, total - PROXY_V2_FIXED_SIZE);
    const std::size_t address_size = 2 * width + 4;
    if (block.size() < address_size) return malformed("addresses cut short");

    ProxyHeader header = with_status(ProxyStatus::proxied, total);
    read_addresses(block, proxy_family, width, header);
    // TLVs follow the addresses and must tile the rest exactly; none is needed.
    for (std::size_t at = address_size; at < block.size();) {
        if (block.size() - at < TLV_HEAD) return malformed("TLV cut short");
        // The check above leaves at least 3 bytes, so this read stays inside the block and the
        // subtraction below cannot wrap. A length of 5 moves `at` on by 8.
        const std::size_t length = u16_at(block, at + 1);
        if (block.size() - at - TLV_HEAD < length) return malformed("TLV cut short");
        at += TLV_HEAD + length;
    }
    return header;
}

std::string address_text(const ProxyEndpoint& endpoint) {
    const auto& a = endpoint.address;
    char text[64];
    if (endpoint.family == ProxyFamily::ipv4) {
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        return text;
    }
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<unsigned>(a[2 * i] << 8 | a[2 * i + 1]);
    // ::ffff:a.b.c.d
    if (std::all_of(groups, groups + 5, [](unsigned g) { return g == 0; }) && groups[5] == 0xffff) {
        std::snprintf(text, sizeof text, "::ffff:%u.%u.%u.%u", a[12], a[13], a[14], a[15]);
        return text;
    }
    // The first longest run of two or more zero groups becomes "::".
    int best_start = -1, best_length = 1;
    // Starting from length 1 leaves a lone zero group as "0", and the strict comparison keeps the
    // earlier of two equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        if (j - i > best_length) best_start = i, best_length = j - i;
        i = j == i ? i + 1 : j;
    }
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == best_start) {
            out += "::";
            // The loop's own increment skips the run's last group.
            i += best_length - 1;
            continue;
        }
        // No colon is added after "::", which already separates the groups.
        if (!out.empty() && out.back() != ':') out += ':';
        std::snprintf(text, sizeof text, "%x", groups[i]);
        out += text;
    }
    return out;
}

}  // namespace wvl::proxy
