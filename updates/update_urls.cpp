/*
 * Decides which addresses the updater may use. An address is stripped, split, matched to one of
 * the two channels and reduced to a file name, which must be on a short list; the installer check
 * runs all of this first and then adds its own conditions.
 */
#include "updates/update_urls.h"

#include <regex>

#include "core/validation_error.h"

namespace wvl {

namespace {

bool is_update_file_name(const std::string& name) {
    // regex_match must cover the whole name, so "Warvel_Setup_6.6.0.exe.bak" fails.
    static const std::regex installer(R"(Warvel_Setup_[0-9]+\.[0-9]+\.[0-9]+\.exe)");
    return name == "update.json" || name == "update.json.sig" || std::regex_match(name, installer);
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// The cast keeps UTF-8 bytes above 0x7F from counting as negative and being stripped. The result
// is a view into the caller's text.
std::string_view strip_url_blanks(std::string_view url) {
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    return url;
}

// A path ending in "/" gives an empty name; one without a slash is returned whole.
std::string last_path_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

UrlParts validate_update_url(std::string_view url, const UpdateSettings& settings) {
    UrlParts parts = split_url(strip_url_blanks(url));
    if (ascii_lower(parts.scheme) != "https" || parts.has_query || parts.has_fragment)
        throw ValidationError("A atualização requer HTTPS sem parâmetros ou redirecionamentos.");

    // An empty authority matches no channel, even with an unset host.
    const bool has_host = !parts.authority.empty();
    // Stays empty when the path lacks the channel's folder, and the name check below then refuses
    // it.
    std::string file_name;
    if (has_host && parts.authority == settings.web_host) {
        constexpr std::string_view folder = "/updates/";
        if (parts.path.starts_with(folder)) file_name = parts.path.substr(folder.size());
    } else if (has_host && parts.authority == settings.legacy_authority()) {
        // "/update.json" leaves "update.json", while "/updates/update.json" leaves a name with a
        // slash and is refused on this channel.
        if (parts.path.starts_with('/')) file_name = parts.path.substr(1);
    } else {
        throw ValidationError("Endereço fora dos canais HTTPS do Warvel.");
    }
    // The name patterns hold no "/", so each channel serves from one folder.
    if (!is_update_file_name(file_name)) throw ValidationError("Arquivo de atualização inválido.");
    return parts;
}

void validate_installer_url(std::string_view url, std::string_view sha256, const UpdateSettings& settings) {
    const UrlParts parts = validate_update_url(url, settings);
    // The shared rule also admits the manifest and its signature, so the suffix narrows it to the
    // installer.
    if (!parts.path.ends_with(".exe") || !is_sha256_hex(sha256))
        throw ValidationError("O instalador requer endereço HTTPS e SHA-256 válidos.");
}

}  // namespace wvl
