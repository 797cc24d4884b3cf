#pragma once

// The party server's network side: accepts clients on one address, signs
// them in (accounts through the account store on a small worker pool, or the
// room secret on loopback), and feeds their messages to PartyRules. Its
// network threads each serve their share of the connections, the first of
// them also keeping the book of parties and sessions; the slow key
// derivation runs on none of them.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "server/party/server_log.h"
#include "server/party/server_options.h"

namespace wvl::accounts {
class AccountStore;
}

namespace wvl::party {

// The cap on open connections for an open-file limit: the rest is kept for
// the account database, the log and the listening socket. 0 for 0.
std::size_t connection_cap(std::size_t file_limit);

class PartyServer {
public:
    // `tls` absent means plain TCP, which only legacy mode on a loopback
    // address may use; `store` is required in accounts mode. Throws
    // ValidationError for a combination that must not run.
    PartyServer(ServerOptions options, std::optional<asio::ssl::context> tls,
                std::shared_ptr<accounts::AccountStore> store, ServerLog& log);
    ~PartyServer();
    PartyServer(const PartyServer&) = delete;
    PartyServer& operator=(const PartyServer&) = delete;

    // Binds and listens (and the metrics endpoint, when asked for); throws
    // std::system_error when an address is taken.
    void listen();
    int port() const;
    int metrics_port() const;  // 0 without the endpoint
    // Serves on the calling thread until stop().
    void run();
    // Thread-safe; run() returns soon after, connections dropped as they are.
    void stop();
    // Thread-safe: stops taking clients, lets every connection write what it
    // has queued and closes it, then run() returns (within shutdown_limit).
    void shutdown();

    const ServerStats& stats() const;

    // Thread-safe: connections accepted from now on use `tls`; those open
    // keep the certificate they started with.
    void reload_tls(asio::ssl::context tls);

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace wvl::party
