#pragma once

// The command line of warvel-server:
//   warvel-server [--db PATH | --database postgresql://... | --database SERVICE]
//                 [--local] [--listen ADDR[:PORT]]
//                 [--update-dir DIR --update-base URL] [--waiting-per-address N]
//                 [--restart-quiet SECONDS] [--metrics ADDR:PORT] [--threads N]
//                 [--trusted-proxy ADDR[/BITS][,...]]
//                 [--bus redis://HOST[:PORT] [--node NAME]]
//   warvel-server --demo [--listen ADDR[:PORT]]
// --demo implies --local and brings its own certificate, account database
// and simulated party members (demo_setup.h, demo_crew.h).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/proxy/proxy_trust.h"

namespace wvl::party {

struct ServerCommand {
    // An SQLite file, or a PostgreSQL URI (server/store.h) from --database.
    std::filesystem::path db = "warvel-accounts.db";
    bool local = false;
    bool demo = false;
    std::string address;  // empty: 127.0.0.1 with --local, else 0.0.0.0
    int port = 8765;
    std::filesystem::path update_dir;
    std::string update_base;
    std::size_t waiting_per_address = 64;  // connections not signed in yet from one address
    int restart_quiet_seconds = 30;        // members back within this after a start are not announced
    int threads = 0;                       // network threads; 0: one per core
    std::string metrics_address;           // empty: no metrics endpoint
    int metrics_port = 0;
    // The load balancers whose PROXY v2 header names the player; empty: none.
    proxy::TrustedProxies trusted_proxies;
    // One node of a service of several: Redis between the nodes (the
    // password from WVL_BUS_PASSWORD_FILE or WVL_BUS_PASSWORD) and the
    // node's name (the host's name when not given).
    std::string bus;
    std::string node;
};

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws UsageError naming what is wrong.
ServerCommand parse_server_command(const std::vector<std::string>& args);

// The listening address the command asks for.
std::string listen_address(const ServerCommand& command);

inline constexpr const char* SERVER_USAGE =
    "uso: warvel-server [--db CAMINHO | --database postgresql://... | --database SERVIÇO]\n"
    "                   [--local] [--listen ENDEREÇO[:PORTA]] [--update-dir PASTA --update-base URL]\n"
    "                   [--waiting-per-address N] [--restart-quiet SEGUNDOS] [--metrics [ENDEREÇO:]PORTA]\n"
    "                   [--threads N] [--trusted-proxy ENDEREÇO[/BITS][,...]]\n"
    "                   [--bus redis://MÁQUINA[:PORTA] [--node NOME]]\n"
    "     warvel-server --demo [--listen ENDEREÇO[:PORTA]]";

}  // namespace wvl::party
