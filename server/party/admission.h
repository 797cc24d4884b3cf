#pragma once

// Who gets in at the game port: a socket the listener accepted is admitted
// under the open-connection cap and the address caps, or closed at once and
// counted for the next report.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "server/party/address_caps.h"
#include "server/party/peer_connection.h"
#include "server/party/server_metrics.h"
#include "server/party/server_options.h"

namespace wvl::party {

// Connections closed at once since the last report.
struct OverCap {
    std::uint64_t per_address = 0;
    std::uint64_t total = 0;
    std::uint64_t busy = 0;
};

// Kept by the book's thread.
class Admission {
public:
    struct Admitted {
        std::shared_ptr<PeerConnection> connection;
        AddressCaps::Admit how;
    };

    Admission(const ServerOptions& options, ServerStats& stats, ServerMetrics& metrics)
        : _options(options), _stats(stats), _metrics(metrics), _caps(options.waiting_per_address) {}

    // A socket accepted onto `context`: its connection (with the certificate
    // `tls`, none for plain TCP), or none when a cap closed it.
    // `relayed` is the player's address a trusted balancer gave, which the
    // caps count instead of the balancer's; empty for a direct connection.
    std::optional<Admitted> admit(asio::io_context& context, asio::ip::tcp::socket socket,
                                  std::shared_ptr<asio::ssl::context> tls, const std::string& relayed = {});
    // The connection signed in or ended: its place under its address's cap is free.
    void release(const std::string& peer, AddressCaps::Admit how) { _caps.release(peer, how); }
    // A connection admitted `vouched_only` that proved to be a stranger.
    void refused_stranger();
    void sign_in_busy() { ++_over_cap.busy; }

    // The report's line of what was closed at once since the last one, and
    // the counts back to zero; empty when nothing was.
    std::string report();

private:
    const ServerOptions& _options;
    ServerStats& _stats;
    ServerMetrics& _metrics;
    AddressCaps _caps;
    OverCap _over_cap;
    std::uint64_t _next_id = 0;
};

}  // namespace wvl::party
