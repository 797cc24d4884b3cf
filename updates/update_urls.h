#pragma once

#include <string>
#include <string_view>

#include "updates/update_settings.h"

namespace wvl {

// An address split into its parts; a "?" or "#" marks a query or fragment
// even when nothing follows it.
struct SplitUrl {
    std::string scheme;  // as written
    std::string authority;
    std::string path;
    std::string query;
    std::string fragment;
    bool has_query = false;
    bool has_fragment = false;
};

// Surrounding spaces and control characters are dropped first.
SplitUrl split_url(std::string_view url);
std::string_view strip_url_blanks(std::string_view url);

// The file name the rules take from a channel address ("update.json",
// "Warvel_Setup_6.6.0.exe"), empty when the path does not fit the channel.
std::string last_path_component(std::string_view path);

// Only the two channels, only HTTPS, no query or fragment, and only
// "update.json", its signature "update.json.sig" or "Warvel_Setup_X.Y.Z.exe"
// directly in the channel's folder.
// Throws ValidationError; an address that fails is never contacted.
SplitUrl validate_update_url(std::string_view url, const UpdateSettings& settings);

// The update address rule, then an ".exe" path and a 64-digit hexadecimal
// SHA-256.
void validate_installer_url(std::string_view url, std::string_view sha256, const UpdateSettings& settings);

bool is_sha256_hex(std::string_view text);
std::string ascii_lower(std::string_view text);

}  // namespace wvl
