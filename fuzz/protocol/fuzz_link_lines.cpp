// Arbitrary server bytes, cut into arbitrary reads, through the line reader
// and the parser. Every outcome is a line, a LinkError or more input needed;
// the lines are exactly the input's lines, and what parses re-encodes as one
// line that parses again with the same members.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/link_error.h"
#include "protocol/wire.h"

namespace {

void check_message(const wvl::Json& message) {
    FUZZ_CHECK(message.is_object());
    (void)wvl::is_set(message, "account");
    (void)wvl::inserted_text(message, "timeout_seconds");
    try {
        (void)wvl::read_seq(message);
    } catch (const wvl::LinkError&) {
    }
    const std::string encoded = wvl::encode_message(message);
    FUZZ_CHECK(!encoded.empty() && encoded.back() == '\n');
    FUZZ_CHECK(encoded.find('\n') == encoded.size() - 1);
    const wvl::Json again = wvl::parse_line(std::string_view(encoded).substr(0, encoded.size() - 1));
    FUZZ_CHECK(again.size() == message.size());
    auto a = again.begin();
    for (auto m = message.begin(); m != message.end(); ++m, ++a) FUZZ_CHECK(a.key() == m.key());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t cut = data[0];  // first byte: read size
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    wvl::LineReader reader;
    std::string seen;  // the lines read so far, each with its line feed
    try {
        for (std::size_t at = 0; at < bytes.size(); at += cut + 1) {
            reader.feed(bytes.substr(at, cut + 1));
            while (auto line = reader.next_line()) {
                FUZZ_CHECK(line->find('\n') == std::string::npos);
                FUZZ_CHECK(line->size() <= wvl::MAX_LINE_BYTES);
                seen += *line + '\n';
                try {
                    check_message(wvl::parse_line(*line));
                } catch (const wvl::LinkError&) {
                }
            }
        }
        FUZZ_CHECK(bytes.starts_with(seen));
        FUZZ_CHECK(seen.size() + reader.buffered() == bytes.size());
    } catch (const wvl::LinkError&) {
    }
    return 0;
}
