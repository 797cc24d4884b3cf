#pragma once

#include <filesystem>

namespace wvl::testing {

// Writes a fresh P-256 key and a self-signed certificate for the IP address
// 127.0.0.1 (subject alternative name) as PEM files.
void write_self_signed(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

// Writes a fresh P-256 private key as PEM.
void write_key(const std::filesystem::path& key_file);

}  // namespace wvl::testing
