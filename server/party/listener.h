#pragma once

// The game port: binds and listens on the book's thread and hands each
// accepted socket to the next network thread in turn, where the connection
// then lives. What becomes of a socket (caps, TLS, serving) is the server's.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace wvl::party {

class Listener {
public:
    // The socket belongs to `context`, the `thread`th of the network threads;
    // `remote` is the peer's address as accept gave it, which holds even when
    // the peer has reset the connection since (the socket's own no longer does).
    using Accepted = std::function<void(std::size_t thread, asio::io_context& context, asio::ip::tcp::socket socket,
                                        const asio::ip::tcp::endpoint& remote)>;
    using Note = std::function<void(const std::string&)>;

    // `contexts` are the network threads' contexts, the book's first.
    Listener(std::vector<asio::io_context*> contexts, Note note);

    // Binds and listens; `expected` connections get their socket records made
    // together now (see listener.cpp).
    void open(const asio::ip::tcp::endpoint& endpoint, std::size_t expected);
    int port() const;
    // Accepts until closed, round the threads.
    asio::awaitable<void> run(Accepted accepted);
    void close();

private:
    std::vector<asio::io_context*> _contexts;
    asio::ip::tcp::acceptor _acceptor;
    std::size_t _next = 0;
    Note _note;
};

}  // namespace wvl::party
