/*
 * Prepares what the update tests share: certificates and their CA files, settings that lead the
 * update code to the local servers, and a temporary root for each test. The authorities are made
 * once per process, while servers, settings and temporary root belong to each fixture. The free
 * functions build manifests, wait for queued events and turn a ValidationError into its text for
 * comparison.
 */
#include "update_fixture.h"

#include <openssl/evp.h>
#include <stdlib.h>

#include <thread>

#include "core/text.h"
#include "core/validation_error.h"
#include "tests/support/temp_dir.h"
#include "updates/secure_updates.h"

namespace wvl::test {

namespace fs = std::filesystem;

// The static local is built on the first call, which comes from the fixture's server members, and
// is then reused. WVL_DATA_DIR, set in main, is preferred as the base folder because main removes
// it at the end.
const TestAuthorities& authorities() {
    static const TestAuthorities made = [] {
        TestAuthorities a;
        a.primary_ca = make_ca("Warvel Test Web CA");
        a.server_ca = make_ca("Warvel Test Server CA");
        a.primary_server = make_server(a.primary_ca, "localhost", "DNS:localhost");
        a.legacy_server = make_server(a.server_ca, "127.0.0.1", "IP:127.0.0.1");
        const char* data = std::getenv("WVL_DATA_DIR");
        a.directory = make_temp_folder("warvel-test-pki", data && *data ? fs::path(data) : fs::temp_directory_path());
        a.primary_ca_file = a.directory / "web-ca.pem";
        a.server_ca_file = a.directory / "server.crt";
        write_pem(a.primary_ca.cert.get(), a.primary_ca_file);
        write_pem(a.server_ca.cert.get(), a.server_ca_file);
        return a;
    }();
    return made;
}

// The servers are members and already constructed when this body runs, so their ports are known.
UpdateFixture::UpdateFixture() {
    settings.web_host = "localhost";
    settings.server_address = "127.0.0.1";
    settings.primary_connect_port = primary.port();
    settings.legacy_connect_port = legacy.port();
    settings.primary_ca_file = authorities().primary_ca_file;
    settings.legacy_ca_file = authorities().server_ca_file;
    // Release time-outs; the tests of stalled bodies shorten them.
    settings.manifest_timeout = std::chrono::seconds(10);
    settings.installer_timeout = std::chrono::seconds(20);
    temp_root = make_temp_folder("warvel-test-tmp");
    settings.temp_root = temp_root;
}

UpdateFixture::~UpdateFixture() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    fs::remove_all(temp_root, ignored);
}

// Counts direct children only; a folder with files in it counts as one.
std::size_t UpdateFixture::temp_entries() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(temp_root)) ++count;
    return count;
}

std::string manifest(const std::string& version, const std::string& installer_url, const std::string& sha256,
                     std::optional<std::string> notes) {
    Json document = {{"version", version}, {"installer_url", installer_url}, {"sha256", sha256}};
    // Without notes the key is absent, not null or empty.
    if (notes) document["notes"] = *notes;
    return document.dump();
}

std::optional<EventRecord> wait_for_record(EventQueue& queue, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The steady clock keeps changes of the system time from altering the wait.
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto record = queue.try_get()) return record;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
    // SHA-256 fills 32 bytes of the larger buffer, giving 64 digits.
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Other exception types pass through and fail the calling test.
std::string failure_of(const UpdateSettings& settings) {
    try {
        get_manifest(settings);
    } catch (const ValidationError& error) {
        return error.what();
    }
    return "(no failure)";
}

std::string message_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValidationError& error) {
        return error.what();
    }
    return {};
}

}  // namespace wvl::test
