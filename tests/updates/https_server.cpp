/*
 * Runs a local HTTPS server whose single GET route looks up the handler by path for each request,
 * so handlers can be added or replaced while it runs. The server's threads and the test share the
 * handlers, the hit list and the last user agent under _mutex. The free functions build handlers
 * with fixed, generated or deliberately unfinished answers.
 */
#include "https_server.h"

#include <chrono>
#include <stdexcept>

namespace wvl::test {

HttpsServer::HttpsServer(const Identity& identity) : _server(identity.cert.get(), identity.key.get()) {
    if (!_server.is_valid()) throw std::runtime_error("test HTTPS server could not be set up");
    _server.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        // Copied under the lock but called after it is released, so a slow handler does not block
        // on(), hits() or other requests.
        Handler handler;
        {
            std::lock_guard lock(_mutex);
            _hits.push_back(request.path);
            _user_agent = request.get_header_value("User-Agent");
            if (auto found = _handlers.find(request.path); found != _handlers.end()) handler = found->second;
        }
        if (handler) handler(request, response);
        else response.status = 404;
    });
    // Binding happens here and only accepting is left to the thread, so the port is known when the
    // constructor returns.
    _port = _server.bind_to_any_port("127.0.0.1");
    if (_port <= 0) throw std::runtime_error("test HTTPS server could not bind");
    _thread = std::thread([this] { _server.listen_after_bind(); });
    // stop() is a no-op until the accept loop runs, so wait for it.
    while (!_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpsServer::~HttpsServer() {
    // Set before stop() so a handler from serve_stalled leaves its wait; otherwise the join could
    // last until its 20 s limit.
    _stopping = true;
    _server.stop();
    _thread.join();
}

void HttpsServer::on(const std::string& path, Handler handler) {
    std::lock_guard lock(_mutex);
    _handlers[path] = std::move(handler);
}

std::vector<std::string> HttpsServer::hits() const {
    std::lock_guard lock(_mutex);
    return _hits;
}

std::string HttpsServer::last_user_agent() const {
    std::lock_guard lock(_mutex);
    return _user_agent;
}

HttpsServer::Handler serve_bytes(std::string body, std::string type) {
    return [body = std::move(body), type = std::move(type)](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, type.c_str());
    };
}

HttpsServer::Handler serve_status(int status) {
    return [status](const httplib::Request&, httplib::Response& response) { response.status = status; };
}

HttpsServer::Handler serve_redirect(std::string location) {
    return [location = std::move(location)](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(location, 302);
    };
}

// The second term breaks the 256-byte repeat of offset * 7: offset 0 gives 0, offset 256 gives
// 1792 + 1, whose low byte is 1.
char generated_byte(std::uint64_t offset) { return static_cast<char>((offset * 7 + offset / 251) & 0xFF); }

HttpsServer::Handler serve_generated(std::uint64_t size) {
    return [size](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          // At most 64 KiB per call, so a large body is not held
                                          // whole: 100,000 bytes go out as 65,536 and then 34,464.
                                          std::string piece(std::min<std::size_t>(length, 64 * 1024), '\0');
                                          for (std::size_t i = 0; i < piece.size(); ++i)
                                              piece[i] = generated_byte(offset + i);
                                          return sink.write(piece.data(), piece.size());
                                      });
    };
}

HttpsServer::Handler serve_stalled(const HttpsServer& server) {
    // The handler keeps a pointer to the flag, so the server must outlive it.
    const std::atomic<bool>* stopping = &server.stopping();
    return [stopping](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/json", [stopping](std::size_t, httplib::DataSink& sink) {
            sink.write("{\"version\"", 10);
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!*stopping && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Ends the response without the closing chunk, so the client does not see a complete
            // body.
            return false;
        });
    };
}

}  // namespace wvl::test
