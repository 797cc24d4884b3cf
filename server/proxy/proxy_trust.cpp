/*
 * Decides from a connection's first bytes, and from whether its peer is a trusted proxy, if it is
 * served, refused, treated as a probe or read further. parse turns the operator's list into
 * networks and contains matches a peer against them. decide takes the trust answer as a plain bool
 * and keeps no state, so it can be asked again with a longer prefix of the same bytes.
 */
#include "server/proxy/proxy_trust.h"

#include <charconv>

namespace wvl::proxy {
namespace {

asio::ip::address plain(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address;
}

// The address's bytes, network order.
std::vector<unsigned char> bytes_of(const asio::ip::address& address) {
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    const auto b = address.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

bool same_prefix(const asio::ip::address& a, const asio::ip::address& b, unsigned prefix) {
    const auto x = bytes_of(a), y = bytes_of(b);
    for (unsigned bit = 0; bit < prefix; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
    }
    return true;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

}  // namespace

// An empty list gives a set that contains nobody. One comma at the very end is accepted, since
// nothing is left to read after it; an empty entry anywhere else throws.
TrustedProxies TrustedProxies::parse(std::string_view list) {
    TrustedProxies trusted;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view entry = trim(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        const std::size_t slash = entry.find('/');
        std::error_code error;
        const auto base = asio::ip::make_address(std::string(entry.substr(0, slash)), error);
        if (entry.empty() || error)
            throw std::invalid_argument("endereço de proxy inválido: \"" + std::string(entry) + "\"");
        const unsigned width = base.is_v4() ? 32 : 128;
        // Without a slash the entry is a single host: all 32 or 128 bits must match.
        unsigned prefix = width;
        if (slash != std::string_view::npos) {
            const std::string_view bits = entry.substr(slash + 1);
            // The number must fill the whole text after the slash: "24x" stops early and is
            // refused, as are "/" alone and "/33" on an IPv4 address.
            const auto [end, failed] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
            if (bits.empty() || failed != std::errc() || end != bits.data() + bits.size() || prefix > width)
                throw std::invalid_argument("rede de proxy inválida: \"" + std::string(entry) + "\"");
        }
        trusted._networks.push_back({plain(base), prefix});
    }
    return trusted;
}

bool TrustedProxies::contains(const asio::ip::address& peer) const {
    const asio::ip::address address = plain(peer);
    // The family test must come first, because same_prefix reads both addresses at the same byte
    // positions.
    for (const Network& network : _networks)
        if (network.base.is_v4() == address.is_v4() && same_prefix(network.base, address, network.prefix)) return true;
    return false;
}

GateDecision decide(bool peer_is_trusted_proxy, std::string_view first_bytes) {
    GateDecision decision;
    if (first_bytes.empty()) return decision;
    const ProxyHeader header = read_proxy_header(first_bytes);
    if (!peer_is_trusted_proxy) {
        // A client starts with TLS (0x16) or a wire line ('{'), never '\r':
        // even the signature's first byte from a stranger is refused at once.
        if (header.status == ProxyStatus::not_proxy) {
            decision.action = GateAction::serve;
            return decision;
        }
        decision.action = GateAction::refuse;
        decision.reason = "PROXY header from an address not trusted as a proxy";
        return decision;
    }
    switch (header.status) {
        // Keeps the defaults: wait, with nothing to consume.
        case ProxyStatus::need_more: break;
        case ProxyStatus::not_proxy:
            decision.action = GateAction::refuse;
            decision.reason = "connection from a trusted proxy without a PROXY header";
            break;
        case ProxyStatus::malformed:
            decision.action = GateAction::refuse;
            decision.reason = header.error;
            break;
        case ProxyStatus::local:
            decision.action = GateAction::health_check;
            decision.consume = header.size;
            break;
        case ProxyStatus::proxied:
            decision.action = GateAction::serve;
            decision.consume = header.size;
            decision.relayed = true;
            decision.source = header.source;
            break;
    }
    return decision;
}

}  // namespace wvl::proxy
