/*
 * Makes the updater's HTTPS requests through a table of C functions that a separately loaded
 * module supplies. open_update checks the address, picks trust and route with update_context, and
 * has UpdateOpener::open fill a request and turn the module's outcome codes into exceptions. The
 * open transfer then belongs to an UpdateResponse, which reads the body on demand and closes the
 * handle when it is closed or destroyed.
 */
#include "updates/update_http.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/file_read.h"
#include "core/number_text.h"
#include "core/settings.h"
#include "core/validation_error.h"
#include "updates/http_transport.h"
#include "updates/update_platform.h"

namespace wvl {

namespace {

constexpr std::size_t kTextSize = 512;

// Loaded at the first request, in the helper process only.
const WvlHttpApi& transport() {
    static std::once_flag once;
    static const WvlHttpApi* api = nullptr;
    static std::string failure;
    // Exceptions are caught inside the lambda, so call_once counts a failed load as done. Later
    // requests throw the stored text again instead of retrying the load.
    std::call_once(once, [] {
        try {
            auto entry = reinterpret_cast<WvlHttpApiEntry>(platform::load_http_transport(HTTP_TRANSPORT_ENTRY));
            api = entry ? entry() : nullptr;
            // The version is compared before any function in the table is used, since another
            // version may lay the table out differently.
            if (!api || api->abi != HTTP_TRANSPORT_ABI) {
                api = nullptr;
                failure = "Módulo HTTPS de atualização incompatível.";
            }
        } catch (const std::exception& error) {
            failure = error.what();
        }
    });
    if (!api) throw std::runtime_error(failure);
    return *api;
}

std::string read_ca_file(const std::filesystem::path& path) {
    std::optional<std::string> pem = read_file_bytes(path);
    // An empty file must fail as a missing one does: open sends empty certificate text as a null
    // pointer, the same as when no CA file is set, and the channel would lose its own trust
    // anchor.
    if (!pem || pem->empty()) {
        const std::u8string shown = path.u8string();
        throw std::runtime_error("Não foi possível ler o certificado " + std::string(shown.begin(), shown.end()) + ".");
    }
    return *pem;
}

}  // namespace

struct UpdateResponse::State {
    const WvlHttpApi* api = nullptr;
    void* handle = nullptr;
    long status = 0;
    std::function<void(std::size_t)> observer;
    // The only place an opened response's handle is closed, so close() followed by destruction
    // releases it once.
    ~State() {
        if (handle) api->close(handle);
    }
};

UpdateResponse::UpdateResponse(std::unique_ptr<State> state) : _state(std::move(state)) {}

UpdateResponse::~UpdateResponse() = default;

// Afterwards status() gives 0, on_data does nothing and read throws. A second close has no effect.
void UpdateResponse::close() { _state.reset(); }

long UpdateResponse::status() const { return _state ? _state->status : 0; }

void UpdateResponse::on_data(std::function<void(std::size_t)> observer) {
    if (_state) _state->observer = std::move(observer);
}

std::size_t UpdateResponse::read(char* out, std::size_t max) {
    if (!_state) throw std::logic_error("update response already closed");
    char text[kTextSize] = {};
    // The module returns a negative number with text on failure, 0 at the end of the body, else
    // the bytes copied. The observer hears of positive counts only.
    const long long got = _state->api->read(_state->handle, out, max, text, sizeof text);
    if (got < 0) throw std::runtime_error(text);
    if (got > 0 && _state->observer) _state->observer(static_cast<std::size_t>(got));
    return static_cast<std::size_t>(got);
}

UpdateContext update_context(const UrlParts& parsed, const UpdateSettings& settings) {
    UpdateContext context;
    // The whole authority must match, so the legacy CA applies to that exact address and port; any
    // other address takes the primary settings.
    if (parsed.authority == settings.legacy_authority()) {
        context.ca_file = settings.legacy_ca_file;
        context.host = settings.server_address;
        context.address_port = parse_integer<int>(LEGACY_CHANNEL_PORT).value();
        context.connect_port = settings.legacy_connect_port;
    } else {
        context.ca_file = settings.primary_ca_file;
        context.host = settings.web_host;
        context.address_port = 443;
        context.connect_port = settings.primary_connect_port;
    }
    return context;
}

UpdateOpener make_opener(const UpdateContext& context) { return UpdateOpener(context); }

std::string update_user_agent() { return "Warvel/" + std::string(VERSION); }

std::unique_ptr<UpdateResponse> UpdateOpener::open(const std::string& url, std::chrono::milliseconds timeout) const {
    const WvlHttpApi& api = transport();
    const std::string agent = update_user_agent();
    std::string pem;
    if (!_context.ca_file.empty()) pem = read_ca_file(_context.ca_file);
    std::string route;
    // A route is given only when the ports differ. Host example.org with address port 443 and
    // connect port 8443 gives "example.org:443::8443", while the URL is passed on unchanged.
    if (_context.connect_port != _context.address_port)
        route =
            _context.host + ":" + std::to_string(_context.address_port) + "::" + std::to_string(_context.connect_port);

    // The request borrows pointers into url, agent, pem and route, which must stay alive and
    // unchanged through api.open.
    WvlHttpRequest request{};
    request.url = url.c_str();
    request.user_agent = agent.c_str();
    request.ca_pem = pem.empty() ? nullptr : pem.data();
    request.ca_pem_size = pem.size();
    request.connect_to = route.empty() ? nullptr : route.c_str();
    // Zero or negative time-outs become 1 ms, so the module is never handed 0.
    request.timeout_ms = static_cast<long>(std::max<std::int64_t>(timeout.count(), 1));

    // Starts as failed, so a module that returns without setting it is not taken for a success.
    int outcome = WVL_HTTP_FAILED;
    char text[kTextSize] = {};
    void* handle = api.open(&request, &outcome, text, sizeof text);
    if (outcome == WVL_HTTP_REDIRECT) throw ValidationError(std::string(NoRedirect::message));
    if (outcome == WVL_HTTP_STATUS) throw std::runtime_error("Resposta HTTP recusada: " + std::string(text));
    if (!handle || outcome != WVL_HTTP_OK) {
        // No State owns the handle yet, so it has to be closed by hand before throwing.
        if (handle) api.close(handle);
        throw std::runtime_error(text[0] != '\0' ? std::string(text) : "Falha na conexão HTTPS.");
    }
    auto state = std::make_unique<UpdateResponse::State>();
    state->api = &api;
    state->handle = handle;
    state->status = api.status(handle);
    // The constructor is private and open to UpdateOpener as a friend; std::make_unique could not
    // call it.
    return std::unique_ptr<UpdateResponse>(new UpdateResponse(std::move(state)));
}

std::unique_ptr<UpdateResponse> open_update(std::string_view url, const UpdateSettings& settings,
                                            std::chrono::milliseconds timeout) {
    const UrlParts parsed = validate_update_url(url, settings);
    // Reported before connecting, so the calling process starts a fresh silence limit for each
    // request, not only once data flows.
    if (settings.on_transfer) settings.on_transfer(0);
    auto response = make_opener(update_context(parsed, settings)).open(std::string(strip_url_blanks(url)), timeout);
    if (settings.on_transfer) response->on_data(settings.on_transfer);
    return response;
}

}  // namespace wvl
