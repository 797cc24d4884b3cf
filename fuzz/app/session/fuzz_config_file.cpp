// config.json from arbitrary bytes. Whatever the file holds, the loaded
// record saves and loads back equal, and the saved file never carries a
// password, whatever key or value asked for one.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/session/client_config.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace fs = std::filesystem;

const fs::path& scratch() {
    static const fs::path path = [] {
        fs::path folder = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        return folder / ("warvel-fuzz-config-" + std::to_string(getpid()) + ".json");
    }();
    return path;
}

void write(const std::string& bytes) {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool names_a_password(const wvl::Json& value) {
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key().find("password") != std::string::npos || names_a_password(it.value())) return true;
        }
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (names_a_password(item)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write(std::string(reinterpret_cast<const char*>(data), size));
    wvl::ClientConfig loaded = wvl::load_config_file(scratch());
    FUZZ_CHECK(loaded.account_password.empty());

    // Whatever the session keeps in memory never reaches the file. Control
    // characters are escaped in JSON text, so these bytes cannot come from a
    // value the file held.
    const std::string secret = "\x01segredo\x02";
    wvl::ClientConfig with_secret = loaded;
    with_secret.account_password = secret;
    const std::string text = wvl::config_file_text(with_secret);
    FUZZ_CHECK(text.find(secret) == std::string::npos);
    const wvl::Json saved = wvl::Json::parse(text, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(saved.is_object());
    FUZZ_CHECK(!names_a_password(saved));

    write(text);
    const wvl::ClientConfig again = wvl::load_config_file(scratch());
    FUZZ_CHECK(again == loaded);
    FUZZ_CHECK(wvl::config_file_text(again) == wvl::config_file_text(loaded));
    return 0;
}
