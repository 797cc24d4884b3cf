#pragma once

// The service a cluster measurement runs against, all on 127.0.0.1 of the
// caller's network namespace: PostgreSQL 15 for the books (the tests'
// fixture, as an unprivileged user on a Unix socket), redis-server 7 on TCP
// 6379 for the bus, N warvel-server nodes on ports 18761 and up, and
// HAProxy on 8765 in front of them with the deployed configuration.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wvl::bench {

struct ServiceOptions {
    std::string server_exe;                // warvel-server
    std::filesystem::path haproxy_config;  // the deployed file, adapted here
    std::filesystem::path dir;             // logs and configuration files
    int nodes = 1;
    bool bus = true;  // --bus; without it one node runs alone on PostgreSQL
    int threads = 0;  // each node's --threads; 0: the server's default
    bool haproxy = true;
    int haproxy_threads = 0;  // nbthread; 0: HAProxy's default, one per core
};

struct Node {
    std::string name;
    unsigned short port = 0;
    pid_t pid = 0;
    std::filesystem::path log;
};

class Service {
public:
    static constexpr unsigned short FRONT_PORT = 8765;
    static constexpr unsigned short FIRST_NODE_PORT = 18761;
    static constexpr unsigned short REDIS_PORT = 6379;

    // PostgreSQL only: the accounts are made before the rest starts.
    explicit Service(ServiceOptions options);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    const std::string& database() const { return _database; }
    // Redis, the nodes and HAProxy; throws std::runtime_error with the logs.
    void start_rest();

    const std::vector<Node>& nodes() const { return _nodes; }
    void kill_node(std::size_t index);  // SIGKILL, then reaped
    double nodes_cpu() const;           // summed over the live nodes
    double redis_cpu() const;
    double postgres_cpu() const;
    double haproxy_cpu() const;
    double nodes_mib() const;

private:
    void start_redis();
    void start_node(std::size_t index);
    void start_haproxy();

    ServiceOptions _options;
    std::string _database;
    pid_t _postmaster = 0;
    pid_t _redis = 0;
    pid_t _haproxy = 0;
    std::vector<Node> _nodes;
};

// The whole of a text file (a log).
std::string file_text(const std::filesystem::path& path);

// Wall-clock ms since the epoch of the first log line holding `fragment`
// ("2026-12-15T06:42:56.123Z  ..."), or -1.
double log_stamp_ms(const std::string& log, const std::string& fragment);

}  // namespace wvl::bench
