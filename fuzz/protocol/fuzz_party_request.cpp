// The party rules on arbitrary text. What `invite_code` accepts is eight
// characters of the alphabet and is its own canonical form; a label is clean
// once (cleaning it again changes nothing) and within its length; a request or
// a party read back from its own JSON is the same.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/party_request.h"

namespace {

using wvl::Json;

std::size_t code_points(std::string_view utf8) {
    std::size_t n = 0;
    for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void check_code(const std::string& text) {
    std::string code;
    try {
        code = wvl::invite_code(Json(text));
    } catch (const wvl::ValidationError&) {
        return;
    }
    FUZZ_CHECK(code.size() == 8);
    for (char c : code) FUZZ_CHECK(wvl::CODE_ALPHABET.find(c) != std::string_view::npos);
    FUZZ_CHECK(wvl::invite_code(Json(code)) == code);
    FUZZ_CHECK(wvl::invite_code(Json(wvl::display_code(Json(code)))) == code);
}

void check_label(const std::string& text, int maximum) {
    std::string clean;
    try {
        clean = wvl::label(Json(text), "o mundo", maximum);
    } catch (const wvl::ValidationError&) {
        return;
    }
    FUZZ_CHECK(!clean.empty());
    FUZZ_CHECK(code_points(clean) <= static_cast<std::size_t>(maximum));
    FUZZ_CHECK(clean.front() != ' ' && clean.back() != ' ');
    FUZZ_CHECK(clean.find("  ") == std::string::npos);
    FUZZ_CHECK(wvl::label(Json(clean), "o mundo", maximum) == clean);
}

void check_request(const Json& value) {
    try {
        const wvl::PartyRequest request = wvl::party_request(value);
        const Json once = request.to_json();
        FUZZ_CHECK(wvl::party_request(once).to_json() == once);
    } catch (const wvl::ValidationError&) {
    }
}

void check_details(const Json& value) {
    try {
        const wvl::PartyDetails details = wvl::party_details(value);
        const Json once = details.to_json();
        FUZZ_CHECK(details.capacity == 5);
        FUZZ_CHECK(wvl::party_details(once).to_json() == once);
    } catch (const wvl::ValidationError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    check_code(text);
    check_label(text, 40);
    check_label(text, 60);
    // As JSON: a request or a party the way a file or the server would send it.
    const Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_discarded()) {
        check_request(value);
        check_details(value);
    }
    return 0;
}
