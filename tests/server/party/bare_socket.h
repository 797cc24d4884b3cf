#pragma once

// A bare TCP connection to the server under test, from a chosen loopback
// address: it writes bytes, never starts TLS, and tells when the server
// ends it. The caps' and the PROXY gate's tests use it.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace wvl::test {

// A bare TCP connection that writes bytes and never starts TLS.
class BareSocket {
public:
    BareSocket(int port, const std::string& source) : _socket(_io) {
        _socket.open(asio::ip::tcp::v4());
        _socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
        _socket.connect(
            asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    }
    void write(const std::string& bytes) { asio::write(_socket, asio::buffer(bytes)); }
    // What the server sends until it ends the connection, or nothing when it
    // has not ended it within `limit`.
    std::optional<std::string> until_closed(std::chrono::milliseconds limit) {
        std::string received;
        std::array<char, 64> chunk{};
        bool ended = false;
        std::function<void(std::error_code, std::size_t)> on_read = [&](std::error_code error, std::size_t n) {
            received.append(chunk.data(), n);
            if (error) {
                ended = error != asio::error::operation_aborted;
                return;
            }
            _socket.async_read_some(asio::buffer(chunk), on_read);
        };
        _socket.async_read_some(asio::buffer(chunk), on_read);
        run_for(limit);
        if (!ended) return std::nullopt;
        return received;
    }
    // Ends the connection with a reset, as HAProxy ends its health checks.
    void reset() {
        _socket.set_option(asio::socket_base::linger(true, 0));
        _socket.close();
    }
    // True when the server ends the connection within `limit`.
    bool closed_within(std::chrono::milliseconds limit) {
        char byte;
        bool ended = false;
        _socket.async_read_some(asio::buffer(&byte, 1), [&](std::error_code error, std::size_t) {
            ended = error && error != asio::error::operation_aborted;
        });
        run_for(limit);
        return ended;
    }

private:
    // Runs the reads started for up to `limit`, then cancels what is left.
    void run_for(std::chrono::milliseconds limit) {
        _io.restart();
        _io.run_for(limit);
        if (_io.stopped()) return;
        std::error_code ignored;
        _socket.cancel(ignored);
        _io.restart();
        _io.run();
    }

    asio::io_context _io;
    asio::ip::tcp::socket _socket;
};

}  // namespace wvl::test
