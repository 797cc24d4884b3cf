#pragma once

// What the operator's metrics page shows beside ServerStats, and the page
// itself (served by MetricsEndpoint on the book's thread).

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/party/metrics_text.h"
#include "server/party/server_options.h"

namespace wvl::party {

struct ServerMetrics {
    std::map<std::string, std::uint64_t> refusals;  // by reason
    Histogram queue_wait{{0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 3, 5}};
    std::uint64_t by_password = 0;
    std::uint64_t by_token = 0;
    std::uint64_t by_room_secret = 0;

    void count_refusal(const std::string& reason) { ++refusals[reason]; }
};

// The book's and the sign-in queue's figures of the moment, and each
// network thread's loop lag.
struct MetricsFigures {
    std::uint64_t signed_in = 0;
    std::uint64_t players_in_parties = 0;
    std::uint64_t parties = 0;
    std::uint64_t queue_waiting = 0;
    std::uint64_t queue_running = 0;
    std::vector<double> lags;
    std::string extra;  // families of the node's part in a service of several, as page text
};

// The page in the Prometheus text format.
std::string metrics_page(const ServerStats& stats, const ServerMetrics& metrics, const MetricsFigures& figures);

}  // namespace wvl::party
