#pragma once

// What every simulated client of the server benchmarks does the same way:
// a TLS connection to the server on 127.0.0.1 that trusts the test CA, from
// a loopback address of its own when asked, its `auth` line and the lines it
// reads back.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "core/json_writer.h"

namespace wvl::bench {

using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

// Verifies the server against the test CA, as the real client verifies its own.
asio::ssl::context client_tls();

// A loopback address for the n-th simulated player, so that many of them are
// not one address to the server's per-address caps (127.0.0.1 is never one).
std::string player_address(int n);

// Connects to 127.0.0.1:port (from `source` when given) and completes the
// TLS handshake; the first error, or none.
asio::awaitable<std::error_code> open_tls(TlsStream& stream, unsigned short port, const std::string& source = {});

struct SignIn {
    std::string player_name;
    std::string login;
    std::string password;
    Json party = Json{{"action", "lobby"}};
    std::string instance = "00112233445566778899aabbccddeeff";
    std::string resume_token;  // sent beside the password when known
};

std::string auth_line(const SignIn& sign_in);

// An account the load's players share, so that one token serves them all.
struct Account {
    std::string login;
    std::string instance;
    std::string token;
    bool password_pending = false;
};

// A password sign-in costs the server a key derivation: one per account at
// a time and a few in all, since a queue longer than the server's bound
// only times out.
class PasswordTurns {
public:
    explicit PasswordTurns(int most = 4) : _most(most) {}
    // Whether `account` may sign in by password now; the turn is then held
    // until `give_back`.
    bool take(Account& account) {
        if (account.password_pending || _running >= _most) return false;
        account.password_pending = true;
        ++_running;
        return true;
    }
    void give_back(Account& account) {
        if (!std::exchange(account.password_pending, false)) return;
        --_running;
    }

private:
    int _most;
    int _running = 0;
};

// The next line with its newline, or nothing once the stream has ended.
asio::awaitable<std::optional<std::string>> next_line(TlsStream& stream, asio::streambuf& buffer);

}  // namespace wvl::bench
