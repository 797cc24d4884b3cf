/*
 * Client side of the exchange, in calling order: the context from client_tls goes into a stream,
 * open_tls connects it, the caller writes auth_line, then loops on next_line. The context must be
 * made first, and one buffer must serve every read on a stream.
 */
#include "bench/server/bench_client.h"

#include <asio/connect.hpp>
#include <asio/read_until.hpp>
#include <openssl/ssl.h>

#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "tests/support/test_pki.h"

namespace wvl::bench {

using asio::ip::tcp;

asio::ssl::context client_tls() {
    asio::ssl::context tls(asio::ssl::context::tls_client);
    tls.load_verify_file(test::TestPki::shared().ca.string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    return tls;
}

std::string player_address(int n) { return "127.2." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250); }

asio::awaitable<std::error_code> open_tls(TlsStream& stream, unsigned short port, const std::string& source) {
    // Set before the handshake, which checks the certificate against it.
    SSL_set1_host(stream.native_handle(), "127.0.0.1");
    auto& socket = stream.next_layer();
    std::error_code error;
    if (!source.empty()) {
        socket.open(tcp::v4(), error);
        // Port 0 lets the system pick a free one.
        if (!error) socket.bind(tcp::endpoint(asio::ip::make_address(source), 0), error);
        if (error) co_return error;
    }
    std::tie(error) =
        co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), use_tuple);
    if (!error) std::tie(error) = co_await stream.async_handshake(asio::ssl::stream_base::client, use_tuple);
    co_return error;
}

std::string auth_line(const SignIn& sign_in) {
    Json auth{{"type", "auth"},
              {"player_name", sign_in.player_name},
              {"protocol_version", 2},
              {"client_version", "6.5.1"},
              {"client_instance_id", sign_in.instance},
              {"party", sign_in.party},
              {"email", sign_in.login},
              {"password", sign_in.password}};
    if (!sign_in.resume_token.empty()) auth["resume_token"] = sign_in.resume_token;
    return encode_message(auth);
}

asio::awaitable<std::optional<std::string>> next_line(TlsStream& stream, asio::streambuf& buffer) {
    auto [error, size] = co_await asio::async_read_until(stream, buffer, '\n', use_tuple);
    if (error) co_return std::nullopt;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + size);
    // The read may have gone past the newline; only this line is dropped, and the rest waits for
    // the next call.
    buffer.consume(size);
    co_return line;
}

}  // namespace wvl::bench
