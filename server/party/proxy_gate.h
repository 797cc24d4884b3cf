#pragma once

// The PROXY v2 header of a balancer's connection, read on the connection's
// own network thread before anything else: bounded in time and in bytes, and
// never a byte past the header (its length is in its fixed part), so the
// client's TLS starts right after it.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

#include "server/proxy/proxy_trust.h"

namespace wvl::party {

// What a node writes to a balancer's health check before closing it: the
// balancer expects it (deploy/haproxy-warvel.cfg, `tcp-check expect`).
inline constexpr std::string_view HEALTH_CHECK_ANSWER = "ok\n";

// What to do with a connection from a trusted balancer: `serve` (with the
// player's address), `health_check` or `refuse` (with the reason, a header
// that has not come whole within `within` included).
asio::awaitable<proxy::GateDecision> read_proxy_gate(asio::ip::tcp::socket& socket, std::chrono::milliseconds within);

}  // namespace wvl::party
