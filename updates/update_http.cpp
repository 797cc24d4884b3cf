#include "updates/update_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <mutex>
#include <stdexcept>

#include "core/file_read.h"
#include "core/number_text.h"
#include "core/settings.h"
#include "core/validation_error.h"

namespace wvl {

namespace {

// Past this much unread body the transfer pauses until the reader catches up.
constexpr std::size_t kBufferHigh = 256 * 1024;

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init falhou");
    });
}

std::string read_ca_file(const std::filesystem::path& path) {
    std::optional<std::string> pem = read_file_bytes(path);
    if (!pem || pem->empty()) {
        const std::u8string shown = path.u8string();
        throw std::runtime_error("Não foi possível ler o certificado " + std::string(shown.begin(), shown.end()) + ".");
    }
    return *pem;
}

}  // namespace

struct UpdateResponse::State {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* connect_to = nullptr;
    std::string buffer;
    std::size_t offset = 0;
    bool paused = false;
    bool headers_done = false;
    bool refused_redirect = false;
    long status = 0;
    std::string status_line;
    bool finished = false;
    CURLcode result = CURLE_OK;
    char error[CURL_ERROR_SIZE] = {};
    // Waiting for the server is bounded per wait, not per transfer: the
    // clock restarts whenever a header line or body bytes arrive.
    std::chrono::milliseconds idle_limit{0};
    std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
    bool timed_out = false;

    ~State() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (connect_to) curl_slist_free_all(connect_to);
    }

    std::string failure_text() const {
        if (timed_out)
            return "Tempo esgotado: o servidor de atualização não respondeu em " +
                   std::to_string(idle_limit.count()) + " ms.";
        if (error[0] != '\0') return error;
        return curl_easy_strerror(result);
    }

    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        self->last_activity = std::chrono::steady_clock::now();
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            self->status_line = std::string(line.substr(0, line.find_first_of("\r\n")));
            return line.size();
        }
        if (line != "\r\n" && line != "\n") return line.size();
        long status = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return line.size();  // an interim answer; the real one follows
        self->status = status;
        self->headers_done = true;
        if (NoRedirect::is_redirect(status)) {
            // Stop here: the target is never contacted and no body is taken.
            self->refused_redirect = true;
            return 0;
        }
        return status >= 200 && status < 300 ? line.size() : 0;
    }

    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<State*>(user);
        if (self->buffer.size() - self->offset >= kBufferHigh) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // redelivered after curl_easy_pause(CONT)
        }
        self->last_activity = std::chrono::steady_clock::now();
        self->buffer.append(data, size * count);
        return size * count;
    }
};

UpdateResponse::UpdateResponse(std::unique_ptr<State> state) : _state(std::move(state)) {}

UpdateResponse::~UpdateResponse() = default;

void UpdateResponse::close() { _state.reset(); }

long UpdateResponse::status() const { return _state ? _state->status : 0; }

void UpdateResponse::drive() {
    State& s = *_state;
    if (s.paused) {
        s.paused = false;
        s.last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(s.multi, &running); code != CURLM_OK) {
        s.finished = true;
        s.result = CURLE_FAILED_INIT;
        std::snprintf(s.error, sizeof s.error, "%s", curl_multi_strerror(code));
        return;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(s.multi, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == s.easy) {
            s.finished = true;
            s.result = message->data.result;
        }
    }
    if (s.finished || s.buffer.size() > s.offset || s.paused) return;
    if (std::chrono::steady_clock::now() - s.last_activity > s.idle_limit) {
        s.finished = true;
        s.timed_out = true;
        s.result = CURLE_OPERATION_TIMEDOUT;
        return;
    }
    curl_multi_poll(s.multi, nullptr, 0, 100, nullptr);
}

std::size_t UpdateResponse::read(char* out, std::size_t max) {
    if (!_state) throw std::logic_error("update response already closed");
    State& s = *_state;
    while (s.buffer.size() == s.offset && !s.finished) drive();
    if (s.buffer.size() > s.offset) {
        const std::size_t n = std::min(max, s.buffer.size() - s.offset);
        std::memcpy(out, s.buffer.data() + s.offset, n);
        s.offset += n;
        if (s.offset == s.buffer.size()) {
            s.buffer.clear();
            s.offset = 0;
        }
        return n;
    }
    if (s.result != CURLE_OK) throw std::runtime_error(s.failure_text());
    return 0;
}

UpdateContext update_context(const UrlParts& parsed, const UpdateSettings& settings) {
    UpdateContext context;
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
    init_curl_once();
    auto state = std::make_unique<UpdateResponse::State>();
    UpdateResponse::State& s = *state;
    s.easy = curl_easy_init();
    s.multi = curl_multi_init();
    if (!s.easy || !s.multi) throw std::runtime_error("Falha ao preparar a conexão HTTPS.");

    const long timeout_ms = static_cast<long>(std::max<std::int64_t>(timeout.count(), 1));
    const std::string agent = update_user_agent();
    CURL* e = s.easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!_context.ca_file.empty()) {
        // One anchor and nothing else: the build's default CA folder would
        // otherwise still be searched. The file is read here and handed over
        // in memory, since curl takes a file name in the ANSI code page on
        // Windows and an install folder such as C:\Users\João would fail.
        std::string pem = read_ca_file(_context.ca_file);
        curl_blob blob{pem.data(), pem.size(), CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    // Behind an HTTPS proxy the tunnel's own "200 Connection established"
    // would otherwise reach on_header and be taken for the server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    s.idle_limit = std::chrono::milliseconds(timeout_ms);
    if (_context.connect_port != _context.address_port) {
        const std::string route =
            _context.host + ":" + std::to_string(_context.address_port) + "::" + std::to_string(_context.connect_port);
        s.connect_to = curl_slist_append(nullptr, route.c_str());
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, s.connect_to);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &UpdateResponse::State::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &UpdateResponse::State::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    curl_multi_add_handle(s.multi, e);

    std::unique_ptr<UpdateResponse> response(new UpdateResponse(std::move(state)));
    while (!s.headers_done && !s.finished) response->drive();
    if (s.refused_redirect) throw ValidationError(std::string(NoRedirect::message));
    if (s.headers_done && (s.status < 200 || s.status >= 300)) {
        const std::string line = s.status_line.empty() ? "HTTP " + std::to_string(s.status) : s.status_line;
        throw std::runtime_error("Resposta HTTP recusada: " + line);
    }
    if (!s.headers_done) throw std::runtime_error(s.failure_text());
    return response;
}

std::unique_ptr<UpdateResponse> open_update(std::string_view url, const UpdateSettings& settings,
                                            std::chrono::milliseconds timeout) {
    const UrlParts parsed = validate_update_url(url, settings);
    return make_opener(update_context(parsed, settings)).open(std::string(strip_url_blanks(url)), timeout);
}

}  // namespace wvl
