#pragma once

// Reading an installer's Authenticode signature through PowerShell. Kept
// apart from the trust rules so it builds without OpenSSL or curl, and so
// the Windows test program can run it against a stand-in PowerShell.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json_writer.h"

namespace wvl {

// The file's Authenticode signature as a SignatureReport (PowerShell, 45 s).
Json inspect_signature(const std::filesystem::path& path);

// A PowerShell single-quoted literal: every quote character that PowerShell
// reads as a single quote is doubled, so the text can never end the literal.
std::string powershell_literal(std::string_view text);

// The script that prints the SignatureReport of the file at path.
std::string signature_script(std::string_view path);

// Base64 of the script's UTF-16LE bytes, the form -EncodedCommand takes.
std::string encode_powershell_command(std::string_view utf8_script);

}  // namespace wvl
