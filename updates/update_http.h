#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "updates/update_settings.h"
#include "updates/update_urls.h"

namespace wvl {

// How one update address is reached: its trust anchor and its route.
struct UpdateContext {
    std::filesystem::path ca_file;  // empty: the system's default trust store
    std::string host;               // the host the certificate must name
    int address_port = 443;         // the port the address stands for
    int connect_port = 443;         // the port the connection really goes to
};

// The legacy channel (server address + ":8766") trusts only its own CA file;
// every other address the system store. Host name always verified, TLS 1.2
// or later.
UpdateContext update_context(const UrlParts& parsed, const UpdateSettings& settings);

// Refuses any redirect answer before its target is contacted.
struct NoRedirect {
    static constexpr std::string_view message = "Redirecionamento de atualização recusado antes de acessar o destino.";
    static bool is_redirect(long status) { return status >= 300 && status < 400; }
};

// An open HTTPS response whose body the caller reads in pieces. The body is
// pulled from the network only as fast as it is read, so a caller that stops
// early never downloads the rest. Not thread-safe; one reader. The transfer
// itself runs in the HTTPS transport module (http_transport.h), which only
// the update helper process loads.
class UpdateResponse {
public:
    UpdateResponse(const UpdateResponse&) = delete;
    UpdateResponse& operator=(const UpdateResponse&) = delete;
    ~UpdateResponse();

    // Copies up to max bytes of the body; 0 at its end. Throws
    // std::runtime_error with the transfer's own text on a link failure.
    std::size_t read(char* out, std::size_t max);
    void close();
    long status() const;
    // Called with the size of every piece read, as the helper process's sign
    // of life.
    void on_data(std::function<void(std::size_t)> observer);

    struct State;

private:
    friend class UpdateOpener;
    explicit UpdateResponse(std::unique_ptr<State> state);
    std::unique_ptr<State> _state;
};

// An HTTPS opener with one context's settings and the redirect refusal.
class UpdateOpener {
public:
    explicit UpdateOpener(UpdateContext context) : _context(std::move(context)) {}
    // GET with the update user agent; the time-out bounds the connection and
    // every wait for more data. Throws on a link failure, on an HTTP status
    // other than 2xx and (as ValidationError) on a redirect.
    std::unique_ptr<UpdateResponse> open(const std::string& url, std::chrono::milliseconds timeout) const;

private:
    UpdateContext _context;
};

UpdateOpener make_opener(const UpdateContext& context);

// Checks the address rule first: an address that fails is never contacted.
std::unique_ptr<UpdateResponse> open_update(std::string_view url, const UpdateSettings& settings,
                                            std::chrono::milliseconds timeout = MANIFEST_TIMEOUT);

std::string update_user_agent();  // "Warvel/{VERSION}"

}  // namespace wvl
