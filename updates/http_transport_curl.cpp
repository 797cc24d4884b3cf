// The HTTPS transport module: libcurl behind the plain interface of
// http_transport.h. Only the update helper process loads it.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "updates/http_transport.h"

namespace {

// Past this much unread body the transfer pauses until the reader catches up.
constexpr std::size_t kBufferHigh = 256 * 1024;

// The static flag lets one caller run curl_global_init while threads racing with it wait for the
// result. The outcome is kept in ready, so after a failure later calls return false without trying
// again.
bool init_curl_once() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ready;
}

// Cuts the value to size - 1 bytes and terminates it, so with size 4 "falhou" arrives as "fal". A
// zero size returns first, since size - 1 would wrap around to a huge length.
void put_text(char* text, std::size_t size, std::string_view value) {
    if (size == 0) return;
    const std::size_t n = std::min(size - 1, value.size());
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
}

// One response, from request to close. The callbacks run inside the curl calls made by drive(), on
// the thread that called open or read, so the fields need no lock. Curl holds pointers to this
// object and to its error array, so it must stay at one address until destroyed.
struct Transfer {
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* connect_to = nullptr;
    std::string buffer;
    // Bytes before this index have already gone to the reader; the unread part is buffer.size() -
    // offset.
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

    // The easy handle has to leave the multi handle before either is cleaned up. The connect_to
    // list goes last because curl keeps a pointer to it, not a copy. The null checks let
    // open_transfer delete a Transfer whose handles were only partly created.
    ~Transfer() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        if (connect_to) curl_slist_free_all(connect_to);
    }

    // Goes from the most specific cause to the least: the idle timeout, which drive() detects
    // without curl's knowledge, then the detail curl wrote to the error buffer, then the generic
    // text for the result code.
    std::string failure_text() const {
        if (timed_out)
            return "Tempo esgotado: o servidor de atualização não respondeu em " + std::to_string(idle_limit.count()) +
                   " ms.";
        if (error[0] != '\0') return error;
        return curl_easy_strerror(result);
    }

    // Curl calls this once per complete header line. Returning anything but the full length makes
    // curl abort the transfer, which is how redirects and other non-2xx answers are stopped. Each
    // "HTTP/" line replaces the stored one, so after a 100 followed by a 200 the 200 line remains.
    static size_t on_header(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        self->last_activity = std::chrono::steady_clock::now();
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            self->status_line = std::string(line.substr(0, line.find_first_of("\r\n")));
            return line.size();
        }
        // The empty line closes a header block, and only there is the status judged.
        if (line != "\r\n" && line != "\n") return line.size();
        long status = 0;
        curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return line.size();  // an interim answer; the real one follows
        self->status = status;
        self->headers_done = true;
        if (status >= 300 && status < 400) {
            // Stop here: the target is never contacted and no body is taken.
            self->refused_redirect = true;
            return 0;
        }
        return status >= 200 && status < 300 ? line.size() : 0;
    }

    // The limit is tested before appending, so one delivery may overshoot it: with 262,143 bytes
    // unread the next chunk is still taken whole, and the one after that pauses.
    static size_t on_body(char* data, size_t size, size_t count, void* user) {
        auto* self = static_cast<Transfer*>(user);
        if (self->buffer.size() - self->offset >= kBufferHigh) {
            self->paused = true;
            return CURL_WRITEFUNC_PAUSE;  // redelivered after curl_easy_pause(CONT)
        }
        self->last_activity = std::chrono::steady_clock::now();
        self->buffer.append(data, size * count);
        return size * count;
    }

    // Performs one step: lifts a pause, lets curl work, collects the result, then waits briefly if
    // there is nothing to hand over. Callers loop on it until their own condition holds.
    void drive() {
        if (paused) {
            // Cleared before curl_easy_pause, because that call may run on_body at once and set
            // the flag again. The clock restarts so that time the reader spent away is not charged
            // to the server.
            paused = false;
            last_activity = std::chrono::steady_clock::now();
            curl_easy_pause(easy, CURLPAUSE_CONT);
        }
        int running = 0;
        // A failure of the multi handle brings no completion message for the transfer, so the end
        // state and its text are set by hand here.
        if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
            finished = true;
            result = CURLE_FAILED_INIT;
            std::snprintf(error, sizeof error, "%s", curl_multi_strerror(code));
            return;
        }
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                finished = true;
                result = message->data.result;
            }
        }
        if (finished || buffer.size() > offset || paused) return;
        // Measured from the last sign of life: with a limit of 30,000 ms, a body that sends a
        // chunk every 20 seconds can run for hours, while 31 seconds of silence ends it.
        if (std::chrono::steady_clock::now() - last_activity > idle_limit) {
            finished = true;
            timed_out = true;
            result = CURLE_OPERATION_TIMEDOUT;
            return;
        }
        // Returns early on socket activity; the 100 ms cap makes sure the idle check above is
        // reached regularly on a silent link.
        curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
};

void* open_transfer(const WvlHttpRequest* request, int* outcome, char* text, std::size_t text_size) {
    *outcome = WVL_HTTP_FAILED;
    if (!init_curl_once()) {
        put_text(text, text_size, "curl_global_init falhou");
        return nullptr;
    }
    auto* t = new (std::nothrow) Transfer;
    if (!t) return nullptr;
    t->easy = curl_easy_init();
    t->multi = curl_multi_init();
    if (!t->easy || !t->multi) {
        delete t;
        put_text(text, text_size, "Falha ao preparar a conexão HTTPS.");
        return nullptr;
    }
    const long timeout_ms = std::max(request->timeout_ms, 1L);
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_URL, request->url);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, request->user_agent);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request->ca_pem) {
        // One anchor and nothing else: the build's default CA folder would
        // otherwise still be searched. Handed over in memory, since curl takes
        // a file name in the ANSI code page on Windows.
        curl_blob blob{const_cast<char*>(request->ca_pem), request->ca_pem_size, CURL_BLOB_COPY};
        curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    } else {
        // The system's store. On Windows that is Windows' own root store
        // (the build compiles in no CA file, which there would be one any user
        // may write); elsewhere curl ignores the flag and uses the system's
        // CA bundle.
        curl_easy_setopt(e, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
    // Behind an HTTPS proxy the tunnel's own "200 Connection established"
    // would otherwise reach on_header and be taken for the server's answer.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    t->idle_limit = std::chrono::milliseconds(timeout_ms);
    if (request->connect_to) {
        t->connect_to = curl_slist_append(nullptr, request->connect_to);
        curl_easy_setopt(e, CURLOPT_CONNECT_TO, t->connect_to);
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t);
    curl_multi_add_handle(t->multi, e);

    while (!t->headers_done && !t->finished) t->drive();
    if (t->refused_redirect) {
        *outcome = WVL_HTTP_REDIRECT;
        delete t;
        return nullptr;
    }
    if (t->headers_done && (t->status < 200 || t->status >= 300)) {
        *outcome = WVL_HTTP_STATUS;
        put_text(text, text_size, t->status_line.empty() ? "HTTP " + std::to_string(t->status) : t->status_line);
        delete t;
        return nullptr;
    }
    if (!t->headers_done) {
        put_text(text, text_size, t->failure_text());
        delete t;
        return nullptr;
    }
    *outcome = WVL_HTTP_OK;
    return t;
}

// Buffered bytes go out before any error: if the link drops after 10,000 bytes, those are
// delivered first and a later call returns -1. A call may return fewer than max bytes. Since 0
// means the end, max must be above zero.
long long read_transfer(void* response, char* out, std::size_t max, char* text, std::size_t text_size) {
    Transfer& t = *static_cast<Transfer*>(response);
    while (t.buffer.size() == t.offset && !t.finished) t.drive();
    if (t.buffer.size() > t.offset) {
        const std::size_t n = std::min(max, t.buffer.size() - t.offset);
        std::copy_n(t.buffer.data() + t.offset, n, out);
        t.offset += n;
        // Space is reclaimed only once everything is read. With 200,000 bytes buffered and reads
        // of 65,536, offset goes to 65,536, 131,072 and 196,608; the fourth read takes the last
        // 3,392 and resets both.
        if (t.offset == t.buffer.size()) {
            t.buffer.clear();
            t.offset = 0;
        }
        return static_cast<long long>(n);
    }
    if (t.result != CURLE_OK) {
        put_text(text, text_size, t.failure_text());
        return -1;
    }
    return 0;
}

long transfer_status(void* response) { return static_cast<Transfer*>(response)->status; }

// Also valid in mid-transfer: the destructor detaches the handle and drops unread bytes.
void close_transfer(void* response) { delete static_cast<Transfer*>(response); }

// Filled by position, so the order must follow the fields of WvlHttpApi.
const WvlHttpApi kApi{wvl::HTTP_TRANSPORT_ABI, &open_transfer, &read_transfer, &transfer_status, &close_transfer};

}  // namespace

// The name must stay equal to HTTP_TRANSPORT_ENTRY, and C linkage keeps it unmangled for lookup.
// The table is static, so callers must not free it.
extern "C" const WvlHttpApi* wvl_update_http_api() { return &kApi; }
