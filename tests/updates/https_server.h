#pragma once

// A real HTTPS server on 127.0.0.1 for the update tests (cpp-httplib with
// OpenSSL), with handlers set per path and a record of every request.

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_pki.h"

namespace wvl::test {

class HttpsServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit HttpsServer(const Identity& identity);
    ~HttpsServer();

    int port() const { return _port; }
    void on(const std::string& path, Handler handler);

    // Paths requested so far, and the last user agent seen.
    std::vector<std::string> hits() const;
    std::string last_user_agent() const;

    // Set while a test ends, so handlers that stall give up at once.
    const std::atomic<bool>& stopping() const { return _stopping; }

private:
    httplib::SSLServer _server;
    int _port = 0;
    std::thread _thread;
    mutable std::mutex _mutex;
    std::map<std::string, Handler> _handlers;
    std::vector<std::string> _hits;
    std::string _user_agent;
    std::atomic<bool> _stopping{false};
};

// Handlers for the usual answers.
HttpsServer::Handler serve_bytes(std::string body, std::string type = "application/json");
HttpsServer::Handler serve_status(int status);
HttpsServer::Handler serve_redirect(std::string location);
// Streams size bytes of a repeating pattern without holding them in memory.
HttpsServer::Handler serve_generated(std::uint64_t size);
// Sends a few bytes, then nothing until the client gives up or the test ends.
HttpsServer::Handler serve_stalled(const HttpsServer& server);

// The pattern serve_generated sends, for computing its digest.
char generated_byte(std::uint64_t offset);

}  // namespace wvl::test
