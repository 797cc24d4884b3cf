#pragma once

// Start-up checks that keep a public party server from running with the
// wrong ports, files from the developer tree or a foreign update address.

#include <filesystem>
#include <string>
#include <string_view>

namespace wvl {

inline constexpr int SERVER_PORT = 8765;
inline constexpr int SERVER_UPDATE_PORT = 8766;
inline constexpr std::string_view DEVELOPER_TREE = "/opt/warvel-dev";

// Raises ValidationError with the Portuguese message of the first check that fails.
void validate_server(int port, int update_port, const std::filesystem::path& update_dir, std::string_view base_url);

// The path made absolute with every symbolic link followed as far as the path
// exists (a dangling link is still followed); "." and ".." are applied after
// the component before them is resolved.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// True when `dir` equals `tree` or lies below it, by whole path components
// after both are resolved.
bool is_within_tree(const std::filesystem::path& dir, const std::filesystem::path& tree);

// The parts of a URL that the checks read.
struct BaseUrl {
    std::string scheme;  // lower case
    std::string host;    // lower case, brackets of an IPv6 literal removed
    bool has_userinfo = false;
    int port = -1;  // -1 when the URL names none
};

// Splits scheme://[userinfo@]host[:port][/path][?query][#fragment]. A port
// that is not a number from 0 to 65535 raises ValidationError.
BaseUrl split_base_url(std::string_view url);

}  // namespace wvl
