// The PROXY header reader on arbitrary first bytes: it never reads past what
// it was given, a whole header reads the same with or without the bytes
// after it, and a cut of one only ever asks for more.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/proxy/proxy_header.h"

using namespace wvl::proxy;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const ProxyHeader header = read_proxy_header(bytes);
    FUZZ_CHECK((header.status == ProxyStatus::malformed) == !header.error.empty());
    switch (header.status) {
        case ProxyStatus::not_proxy:
            FUZZ_CHECK(!bytes.starts_with(PROXY_V2_SIGNATURE.substr(0, std::min(size, PROXY_V2_SIGNATURE.size()))));
            break;
        case ProxyStatus::need_more: FUZZ_CHECK(header.size > size && header.size <= PROXY_V2_MAX_SIZE); break;
        case ProxyStatus::malformed: break;
        case ProxyStatus::local:
        case ProxyStatus::proxied: {
            FUZZ_CHECK(header.size >= PROXY_V2_FIXED_SIZE && header.size <= size && header.size <= PROXY_V2_MAX_SIZE);
            const ProxyHeader alone = read_proxy_header(bytes.substr(0, header.size));
            FUZZ_CHECK(alone.status == header.status && alone.size == header.size);
            FUZZ_CHECK(read_proxy_header(bytes.substr(0, header.size - 1)).status == ProxyStatus::need_more);
            if (header.status == ProxyStatus::proxied) {
                FUZZ_CHECK(header.source.family == header.destination.family);
                FUZZ_CHECK(!address_text(header.source).empty() && !address_text(header.destination).empty());
            }
            break;
        }
    }
    return 0;
}
