#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"
#include "updates/signature_inspection.h"

namespace wvl {

// SHA-256 fingerprints (hexadecimal, any case) of the DER bytes of the
// certificates allowed to sign an installer: the build setting
// WVL_TRUSTED_PUBLISHER_SHA256, taken from the publisher's signing
// certificate before a release build. Empty, it switches the signature step off.
extern const std::vector<std::string> CERTIFICATE_SHA256;

// A SignatureReport: {"status", "certificate_sha256", "timestamped", "version"}.
// Throws ValidationError unless the list is configured, the signature is
// "Valid" and time-stamped, its signer is listed and the signed file version
// equals latest.
void validate_signature_report(const Json& report, std::string_view latest, const std::vector<std::string>& allowed);

void verify_installer(const std::filesystem::path& path, std::string_view latest,
                      const std::vector<std::string>& allowed);

}  // namespace wvl
