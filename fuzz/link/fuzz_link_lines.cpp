// Feeds arbitrary server bytes, cut into arbitrary reads, through the line
// reader and the parser: every outcome must be a line, a LinkError or more
// input needed, never a crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/link_error.h"
#include "link/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::size_t cut = data[0];  // first byte: read size
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    wvl::LineReader reader;
    try {
        for (std::size_t at = 0; at < bytes.size(); at += cut + 1) {
            reader.feed(bytes.substr(at, cut + 1));
            while (auto line = reader.next_line()) {
                try {
                    wvl::Json message = wvl::parse_line(*line);
                    (void)wvl::read_seq(message);
                    (void)wvl::is_set(message, "account");
                    (void)wvl::inserted_text(message, "timeout_seconds");
                } catch (const wvl::LinkError&) {
                }
            }
        }
    } catch (const wvl::LinkError&) {
    }
    return 0;
}
