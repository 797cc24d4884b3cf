#pragma once

// Two real HTTPS channels on 127.0.0.1, each with its own test CA, plus a
// third server that stands for a redirect target. Settings point the update
// code at them: web host "localhost", server address "127.0.0.1", the
// connect ports of the fixture servers, and the test CAs as trust anchors.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/events/event_queue.h"
#include "core/json_writer.h"
#include "https_server.h"
#include "updates/update_settings.h"

namespace wvl::test {

// A well-formed installer digest for manifests whose installer is never fetched.
inline const std::string kDigest(64, 'a');

struct TestAuthorities {
    Identity primary_ca;
    Identity server_ca;
    Identity primary_server;  // localhost, by primary_ca
    Identity legacy_server;   // 127.0.0.1, by server_ca
    std::filesystem::path directory;
    std::filesystem::path primary_ca_file;
    std::filesystem::path server_ca_file;
};

const TestAuthorities& authorities();

class UpdateFixture : public ::testing::Test {
public:
    UpdateFixture();
    ~UpdateFixture() override;

    std::string primary_url(const std::string& file) const { return "https://localhost/updates/" + file; }
    std::string legacy_url(const std::string& file) const { return "https://127.0.0.1:8766/" + file; }
    std::string elsewhere_url(const std::string& file) const {
        return "https://127.0.0.1:" + std::to_string(elsewhere.port()) + "/" + file;
    }

    // Entries left in the temporary root (download folders).
    std::size_t temp_entries() const;

    HttpsServer primary{authorities().primary_server};
    HttpsServer legacy{authorities().legacy_server};
    HttpsServer elsewhere{authorities().primary_server};
    UpdateSettings settings;
    std::filesystem::path temp_root;
};

std::string manifest(const std::string& version, const std::string& installer_url, const std::string& sha256,
                     std::optional<std::string> notes = std::nullopt);

// Waits (generously) for the next record on the queue.
std::optional<EventRecord> wait_for_record(EventQueue& queue, std::chrono::seconds limit = std::chrono::seconds(30));

std::string sha256_hex(const std::string& bytes);

// The message of the ValidationError that `get_manifest` raises, or
// "(no failure)" when every channel answered.
std::string failure_of(const UpdateSettings& settings);
// The message of the ValidationError that the action raises, "" when none.
std::string message_of(const std::function<void()>& action);

}  // namespace wvl::test
