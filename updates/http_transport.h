#pragma once

// The boundary between the update code and the HTTPS transport module, a
// shared library loaded only by the update helper process, so the client's
// own process never maps libcurl and what it pulls in. Plain C types only:
// nothing of ours crosses it but bytes and texts.

#include <cstddef>

extern "C" {

struct WvlHttpRequest {
    const char* url;
    const char* user_agent;
    const char* ca_pem;       // null: the system's default trust store
    std::size_t ca_pem_size;  // the one anchor otherwise, PEM bytes
    const char* connect_to;   // null, or "host:port::port" to route the address elsewhere
    long timeout_ms;          // bounds the connection and every wait for more data
};

enum WvlHttpOutcome {
    WVL_HTTP_OK = 0,
    WVL_HTTP_FAILED = 1,    // link failure; the text says why
    WVL_HTTP_REDIRECT = 2,  // a redirect answer, refused before its target was contacted
    WVL_HTTP_STATUS = 3,    // an answer other than 2xx; the text is its status line
};

struct WvlHttpApi {
    int abi;
    // An open response, or null with the outcome and its text filled in.
    void* (*open)(const WvlHttpRequest* request, int* outcome, char* text, std::size_t text_size);
    // Up to max body bytes; 0 at the end; -1 on a link failure (text filled in).
    long long (*read)(void* response, char* out, std::size_t max, char* text, std::size_t text_size);
    long (*status)(void* response);
    void (*close)(void* response);
};

typedef const WvlHttpApi* (*WvlHttpApiEntry)();

}  // extern "C"

namespace wvl {

inline constexpr int HTTP_TRANSPORT_ABI = 1;
inline constexpr const char* HTTP_TRANSPORT_ENTRY = "wvl_update_http_api";

}  // namespace wvl
