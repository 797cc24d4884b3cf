#pragma once

// A scripted stand-in for the party server on 127.0.0.1, TLS or plain TCP,
// on a free port of its own so that tests run side by side. It accepts the client's four messages and answers with the
// server's messages; tests change its answers and inject raw lines to drive every branch of the client. Runs its own
// thread; every method is thread-safe.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"

namespace wvl::test {

// The client's fixed port: the real window and the tools connect only there.
inline constexpr int PARTY_SERVER_PORT = 8765;
inline constexpr const char* DOUBLE_PARTY_ID = "0123456789abcdef0123456789abcdef";
inline constexpr const char* DOUBLE_CREATED_CODE = "ABCD2345";

// One line the double received.
struct Received {
    int connection = 0;  // 1 for the first accepted connection
    std::string line;
    Json message;  // null when the line is not JSON
    std::string type() const;
};

// What the double does after reading `auth`.
struct AuthReply {
    std::vector<std::string> lines;  // raw bytes, line feeds included
    bool close = false;              // close the connection after the lines
    bool stop_reading = false;       // then read nothing more but keep the connection open
};

class PartyServerDouble {
public:
    struct Options {
        bool tls = true;
        std::filesystem::path cert;  // both empty: the shared test PKI's IP certificate
        std::filesystem::path key;
        bool stall_handshake = false;  // accept TCP but never answer TLS
        bool tls12_only = false;       // refuse TLS 1.3
        // A small receive window and segment size: once the double stops
        // reading, the client's socket buffers (sized from the segment size)
        // fill within moments and its writes stall.
        bool small_buffers = false;
        int port = 0;  // 0: any free port; PARTY_SERVER_PORT where the client cannot be told another
    };
    // On the client's own port, for the programs that cannot be told another.
    static Options on_client_port() {
        Options options;
        options.port = PARTY_SERVER_PORT;
        return options;
    }
    using AuthScript = std::function<AuthReply(const Json& auth)>;

    // Listens on 127.0.0.1; a fixed port is waited for up to 30 s while
    // another test process frees it.
    explicit PartyServerDouble(Options options);
    PartyServerDouble() : PartyServerDouble(Options{}) {}
    ~PartyServerDouble();
    PartyServerDouble(const PartyServerDouble&) = delete;
    PartyServerDouble& operator=(const PartyServerDouble&) = delete;

    // The usual `ready`: an account, protocol 2 and the party the request asks for.
    static AuthReply accept(const Json& auth);
    static std::string line(const Json& message);

    void on_auth(AuthScript script);
    void answer_pongs(bool on);
    void answer_rosters(bool on);
    // Sends raw bytes on the newest connection.
    void send_raw(std::string bytes);
    void send(const Json& message) { send_raw(line(message)); }
    // Closes the newest connection from the server side.
    void close_current();

    int port() const;
    std::vector<Received> received() const;
    int connections() const;  // past the TLS handshake
    int accepted() const;     // TCP connections, TLS or not
    std::vector<std::string> tls_failures() const;
    // Polls until the predicate holds over everything received; false on time-out.
    bool wait_until(const std::function<bool(const std::vector<Received>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// Counts received lines of one type.
std::size_t count_type(const std::vector<Received>& lines, const std::string& type);

}  // namespace wvl::test
