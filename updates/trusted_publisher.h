#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace wvl {

// SHA-256 fingerprints (hexadecimal, any case) of the DER bytes of the
// certificates allowed to sign an installer, generated from the publisher's
// signing certificate before a release build. Empty in this release, which
// switches the signature step off.
extern const std::vector<std::string> CERTIFICATE_SHA256;

// A SignatureReport: {"status", "certificate_sha256", "timestamped", "version"}.
// Throws ValidationError unless the list is configured, the signature is
// "Valid" and time-stamped, its signer is listed and the signed file version
// equals latest.
void validate_signature_report(const Json& report, std::string_view latest, const std::vector<std::string>& allowed);

// The file's Authenticode signature as a SignatureReport (PowerShell, 45 s).
Json inspect_signature(const std::filesystem::path& path);

void verify_installer(const std::filesystem::path& path, std::string_view latest,
                      const std::vector<std::string>& allowed);

// A PowerShell single-quoted literal: every quote character that PowerShell
// reads as a single quote is doubled, so the text can never end the literal.
std::string powershell_literal(std::string_view text);

// The script that prints the SignatureReport of the file at path.
std::string signature_script(std::string_view path);

// Base64 of the script's UTF-16LE bytes, the form -EncodedCommand takes.
std::string encode_powershell_command(std::string_view utf8_script);

}  // namespace wvl
