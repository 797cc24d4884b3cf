/*
 * Turns an accepted socket into a numbered connection, or closes it at once when the
 * open-connection cap or its address's caps are full. A connection refused by a cap goes into
 * three tallies: the counts that report prints and clears, the running stats and the metrics. The
 * Admit handed back with a connection has to return through release, since it tells which of the
 * address's counts to lower.
 */
#include "server/party/admission.h"

namespace wvl::party {

using asio::ip::tcp;

std::optional<Admission::Admitted> Admission::admit(asio::io_context& context, tcp::socket socket,
                                                    std::shared_ptr<asio::ssl::context> tls,
                                                    const std::string& relayed) {
    std::error_code ignored;
    const auto remote = socket.remote_endpoint(ignored);
    // A socket whose peer has already gone may have no remote endpoint; such sockets all count
    // under the one address "?".
    const std::string peer = !relayed.empty() ? relayed : ignored ? std::string("?") : remote.address().to_string();
    // Over a cap the connection costs nothing more: closed before any TLS
    // state or log line, and counted for the next report.
    if (_options.max_connections && _stats.open_connections >= _options.max_connections) {
        ++_over_cap.total;
        ++_stats.over_cap;
        _metrics.count_refusal("connection_cap");
        socket.close(ignored);
        return std::nullopt;
    }
    // Asked after the total cap, so a connection turned away there holds no place under its
    // address.
    const AddressCaps::Admit how = _caps.admit(peer);
    if (how == AddressCaps::Admit::refused) {
        ++_over_cap.per_address;
        ++_stats.over_cap;
        _metrics.count_refusal("address_cap");
        socket.close(ignored);
        return std::nullopt;
    }
    ++_stats.accepted;
    ++_stats.open_connections;
    socket.set_option(tcp::no_delay(true), ignored);
    // Ids start at 1; the book's loops log under 0 what belongs to no connection.
    auto connection =
        std::make_shared<PeerConnection>(context, std::move(socket), std::move(tls), ++_next_id, _options.limits, peer);
    // Where balancers are trusted, a direct client must not pose as one.
    if (relayed.empty() && !_options.trusted_proxies.empty()) connection->refuse_proxy_header();
    return Admitted{std::move(connection), how};
}

// Adds to the counts only; the place the connection took in admit is freed by release.
void Admission::refused_stranger() {
    ++_over_cap.per_address;
    ++_stats.over_cap;
    _metrics.count_refusal("address_cap");
}

std::string Admission::report() {
    if (!_over_cap.per_address && !_over_cap.total && !_over_cap.busy) return std::string();
    const std::string cap = std::to_string(_options.waiting_per_address);
    std::string line = "closed at once since the last report: " + std::to_string(_over_cap.per_address) + " over " +
                       cap + " (and " + cap + " for known players) connections not signed in from one address, " +
                       std::to_string(_over_cap.total) + " over " + std::to_string(_options.max_connections) +
                       " connections in all, " + std::to_string(_over_cap.busy) + " sign-ins with the queue full";
    _over_cap = {};
    return line;
}

}  // namespace wvl::party
