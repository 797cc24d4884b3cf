#pragma once

// Whom a node believes about a client's address. Behind a load balancer the
// node takes the PROXY header only from the balancers `--trusted-proxy`
// names; from them it wants one on every connection, and from anyone else
// it refuses one, so no client can claim another's address to slip past the
// per-address caps or pose as a known address at sign-in.

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/proxy/proxy_header.h"

namespace wvl::proxy {

// An address or a network ("10.0.0.7", "10.0.1.0/24", "fd00::/8"), comma-separated.
class TrustedProxies {
public:
    TrustedProxies() = default;
    // Throws std::invalid_argument naming the entry that is wrong.
    static TrustedProxies parse(std::string_view list);

    bool empty() const { return _networks.empty(); }
    // An IPv4 peer seen on a dual-stack socket (::ffff:a.b.c.d) counts as IPv4.
    bool contains(const asio::ip::address& peer) const;

private:
    struct Network {
        asio::ip::address base;
        unsigned prefix = 0;
    };
    std::vector<Network> _networks;
};

enum class GateAction {
    wait,          // too few bytes to say: read more (the caller bounds how long)
    serve,         // a client: `consume` header bytes, then TLS as usual
    health_check,  // the balancer's own probe: `consume`, then close quietly
    refuse,        // close; `reason` for the log
};

struct GateDecision {
    GateAction action = GateAction::wait;
    std::size_t consume = 0;
    bool relayed = false;  // serve: the address is the header's, not the peer's
    ProxyEndpoint source;  // serve with `relayed`: the player's address and port
    std::string reason;
};

// What to do with a connection from `peer` that has sent `first_bytes` so
// far (read without taking them, MSG_PEEK, until the decision is made).
GateDecision decide(bool peer_is_trusted_proxy, std::string_view first_bytes);

}  // namespace wvl::proxy
