#pragma once

#include <string>
#include <string_view>

#include "core/text.h"
#include "updates/update_settings.h"

namespace wvl {

// Spaces and control characters around an address are not part of it.
std::string_view strip_url_blanks(std::string_view url);

// The file name the rules take from a channel address ("update.json",
// "Warvel_Setup_6.6.0.exe"), empty when the path does not fit the channel.
std::string last_path_component(std::string_view path);

// The address, split after strip_url_blanks. Only the two channels, only
// HTTPS, no query or fragment, and only "update.json", its signature
// "update.json.sig" or "Warvel_Setup_X.Y.Z.exe" directly in the channel's folder.
// Throws ValidationError; an address that fails is never contacted.
UrlParts validate_update_url(std::string_view url, const UpdateSettings& settings);

// The update address rule, then an ".exe" path and a 64-digit hexadecimal
// SHA-256.
void validate_installer_url(std::string_view url, std::string_view sha256, const UpdateSettings& settings);

bool is_sha256_hex(std::string_view text);

}  // namespace wvl
