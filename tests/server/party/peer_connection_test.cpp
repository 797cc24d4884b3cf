// One connection's send queue told apart from its closing.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "server/party/peer_connection.h"

namespace wvl::party {
namespace {

using asio::ip::tcp;
using Sent = PeerConnection::Sent;

// A plain TCP connection on 127.0.0.1 with a 64-byte send queue.
struct Pair {
    // Declared first so that it is destroyed last: the acceptor and both ends of the connection
    // use it.
    asio::io_context io;
    tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    tcp::socket client{io};
    std::shared_ptr<PeerConnection> connection;

    Pair() {
        // Port 0 had the system pick a free port. This blocking connect returns before accept() is
        // called, since the listening socket's backlog completes the handshake.
        client.connect(acceptor.local_endpoint());
        ConnectionLimits limits;
        limits.send_queue_bytes = 64;
        connection = std::make_shared<PeerConnection>(io, acceptor.accept(), nullptr, 1, limits);
    }
};

TEST(PeerConnectionSend, AFinishFromAnotherThreadIsNotAFullQueue) {
    Pair pair;
    EXPECT_EQ(pair.connection->send_with([](std::string& out) { out += "short\n"; }), Sent::queued);
    // Nothing here runs io, so the next send_with must answer closing without any handler having
    // run.
    pair.connection->finish();
    EXPECT_EQ(pair.connection->send_with([](std::string& out) { out += "late\n"; }), Sent::closing);
}

TEST(PeerConnectionSend, OverTheBoundOnceThenClosing) {
    Pair pair;
    const std::string line(100, 'x');
    EXPECT_EQ(pair.connection->send_with([&](std::string& out) { out += line; }), Sent::over_bound);
    // These 6 bytes alone would fit in 64; closing shows that the 100-byte line before them ended
    // sending for good.
    EXPECT_EQ(pair.connection->send_with([&](std::string& out) { out += "short\n"; }), Sent::closing);
}

}  // namespace
}  // namespace wvl::party
