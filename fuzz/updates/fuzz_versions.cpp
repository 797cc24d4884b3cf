// Version readings on arbitrary text, two versions per input. The lenient
// reading never fails and orders like a total order; where the strict reading
// accepts a text it agrees with the lenient one padded to four groups, so the
// offer and the install decisions can never disagree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/validation_error.h"
#include "fuzz/fuzz_check.h"
#include "updates/versions.h"

namespace {

wvl::Version padded(wvl::Version version) {
    while (version.size() < 4) version.emplace_back("0");
    return version;
}

std::optional<wvl::Version> strict(std::string_view text) {
    try {
        return wvl::normalized_version(text);
    } catch (const wvl::ValidationError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto parts = wvl::fuzz::split(bytes, '\n');
    const std::string_view a = parts[0];
    const std::string_view b = parts.size() > 1 ? parts[1] : std::string_view("6.5.1");

    const wvl::Version ta = wvl::version_tuple(a), tb = wvl::version_tuple(b);
    FUZZ_CHECK((ta < tb) + (ta == tb) + (ta > tb) == 1);
    FUZZ_CHECK(wvl::version_tuple(wvl::version_text(ta)) == ta);

    const auto na = strict(a), nb = strict(b);
    if (na) {
        FUZZ_CHECK(na->size() == 4);
        FUZZ_CHECK(*na == padded(ta));
        FUZZ_CHECK(strict(wvl::version_text(*na)) == na);
    }
    if (na && nb) FUZZ_CHECK((*na <=> *nb) == (padded(ta) <=> padded(tb)));
    return 0;
}
