/*
 * Builds the metrics page as one string, from top to bottom, out of three sources: server-wide
 * counters, sign-in and refusal counts, and figures the caller gathered beforehand. Each family is
 * announced with its type and help text, and its samples follow at once, since the Prometheus
 * format wants a family's lines in one group. Nothing is reset by a read, so counters keep their
 * running totals between pages.
 */
#include "server/party/server_metrics.h"

namespace wvl::party {

// No lock is taken here: `metrics` holds a plain map and plain integers, so nothing may change it
// during the call.
std::string metrics_page(const ServerStats& stats, const ServerMetrics& metrics, const MetricsFigures& figures) {
    MetricsText out;
    const std::uint64_t open = stats.open_connections, signed_in = figures.signed_in;
    out.family("warvel_connections", "gauge", "Open connections of the game port, by state.");
    // The two counts are taken separately and may disagree; with 4 open and 5 signed in, the
    // unsigned subtraction would wrap to a huge number, so 0 is shown.
    out.sample("warvel_connections", open > signed_in ? open - signed_in : 0, {{"state", "signing_in"}});
    out.sample("warvel_connections", signed_in, {{"state", "signed_in"}});
    out.family("warvel_players_in_parties", "gauge", "Signed-in connections seated in a party.");
    out.sample("warvel_players_in_parties", figures.players_in_parties);
    out.family("warvel_parties", "gauge", "Parties held, with or without members online.");
    out.sample("warvel_parties", figures.parties);
    out.family("warvel_connections_accepted_total", "counter", "Connections accepted on the game port.");
    out.sample("warvel_connections_accepted_total", stats.accepted.load());
    out.family("warvel_sign_ins_total", "counter", "Sign-ins that succeeded, by how.");
    out.sample("warvel_sign_ins_total", metrics.by_password, {{"method", "password"}});
    out.sample("warvel_sign_ins_total", metrics.by_token, {{"method", "token"}});
    out.sample("warvel_sign_ins_total", metrics.by_room_secret, {{"method", "room_secret"}});
    out.family("warvel_refusals_total", "counter",
               "Connections refused or closed before sign-in, by reason (an error code, or a cap).");
    // A reason has a sample only once it has been counted.
    for (const auto& [reason, count] : metrics.refusals)
        out.sample("warvel_refusals_total", count, {{"reason", reason}});
    out.family("warvel_sign_in_queue_length", "gauge", "Password sign-ins waiting for a key-derivation worker.");
    out.sample("warvel_sign_in_queue_length", figures.queue_waiting);
    out.family("warvel_sign_in_queue_running", "gauge", "Key derivations running.");
    out.sample("warvel_sign_in_queue_running", figures.queue_running);
    // The histogram gets the name and help text itself, so no family call precedes it.
    metrics.queue_wait.write(out, "warvel_sign_in_queue_wait_seconds",
                             "Time a password sign-in waited for a key-derivation worker.");
    out.family("warvel_heartbeats_dropped_total", "counter", "Heartbeats past a connection's pace, left unanswered.");
    out.sample("warvel_heartbeats_dropped_total", stats.dropped_heartbeats.load());
    out.family("warvel_database_write_failures_total", "counter",
               "Writes to the database that failed (parties and resume tokens).");
    out.sample("warvel_database_write_failures_total", stats.database_write_failures.load());
    out.family("warvel_loop_lag_seconds", "gauge", "How late each network thread last ran a timer.");
    // The label is the position in `lags`, so the caller must keep the threads in a stable order.
    for (std::size_t t = 0; t < figures.lags.size(); ++t)
        out.sample("warvel_loop_lag_seconds", figures.lags[t], {{"thread", std::to_string(t)}});
    // Appended unchanged, so it must already be valid page text and repeat no family from above.
    return out.text() + figures.extra;
}

}  // namespace wvl::party
