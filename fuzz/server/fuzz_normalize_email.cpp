// Login names from arbitrary text: the stored form is a fixed point (a login
// read back from the database normalises to itself) and stays within the
// length the database allows.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "server/account_error.h"
#include "server/login_name.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string stored;
    try {
        stored = wvl::accounts::normalize_email(text);
    } catch (const wvl::accounts::AccountError&) {
        return 0;
    }
    FUZZ_CHECK(!stored.empty());
    FUZZ_CHECK(wvl::accounts::code_point_count(stored) <= wvl::accounts::MAX_EMAIL_LENGTH);
    FUZZ_CHECK(wvl::accounts::normalize_email(stored) == stored);
    FUZZ_CHECK(wvl::accounts::fold_login(stored) == stored);
    return 0;
}
