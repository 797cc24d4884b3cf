#include "updates/update_urls.h"

#include <regex>

#include "app/validation_error.h"

namespace wvl {

namespace {

bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

bool is_update_file_name(const std::string& name) {
    static const std::regex installer(R"(Warvel_Setup_[0-9]+\.[0-9]+\.[0-9]+\.exe)");
    return name == "update.json" || name == "update.json.sig" || std::regex_match(name, installer);
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string_view strip_url_blanks(std::string_view url) {
    // Spaces and control characters around an address are not part of it.
    while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
    while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
    return url;
}

SplitUrl split_url(std::string_view url) {
    SplitUrl parts;
    url = strip_url_blanks(url);
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        const auto candidate = url.substr(0, colon);
        const char first = candidate.front();
        bool valid = (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z');
        for (char c : candidate) valid = valid && is_scheme_char(c);
        if (valid) {
            parts.scheme = std::string(candidate);
            url.remove_prefix(colon + 1);
        }
    }
    if (const auto hash = url.find('#'); hash != std::string_view::npos) {
        parts.has_fragment = true;
        parts.fragment = std::string(url.substr(hash + 1));
        url = url.substr(0, hash);
    }
    if (const auto question = url.find('?'); question != std::string_view::npos) {
        parts.has_query = true;
        parts.query = std::string(url.substr(question + 1));
        url = url.substr(0, question);
    }
    if (url.starts_with("//")) {
        url.remove_prefix(2);
        const auto slash = url.find('/');
        parts.authority = std::string(url.substr(0, slash));
        url = slash == std::string_view::npos ? std::string_view{} : url.substr(slash);
    }
    parts.path = std::string(url);
    return parts;
}

std::string last_path_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

SplitUrl validate_update_url(std::string_view url, const UpdateSettings& settings) {
    SplitUrl parts = split_url(url);
    if (ascii_lower(parts.scheme) != "https" || parts.has_query || parts.has_fragment)
        throw ValidationError("A atualização requer HTTPS sem parâmetros ou redirecionamentos.");

    std::string file_name;
    if (parts.authority.empty()) {
        throw ValidationError("Endereço fora dos canais HTTPS do Warvel.");
    } else if (parts.authority == settings.web_host) {
        constexpr std::string_view folder = "/updates/";
        if (parts.path.starts_with(folder)) file_name = parts.path.substr(folder.size());
    } else if (parts.authority == settings.legacy_authority()) {
        if (parts.path.starts_with('/')) file_name = parts.path.substr(1);
    } else {
        throw ValidationError("Endereço fora dos canais HTTPS do Warvel.");
    }
    // The name patterns hold no "/", so each channel serves from one folder.
    if (!is_update_file_name(file_name)) throw ValidationError("Arquivo de atualização inválido.");
    return parts;
}

void validate_installer_url(std::string_view url, std::string_view sha256, const UpdateSettings& settings) {
    const SplitUrl parts = validate_update_url(url, settings);
    if (!parts.path.ends_with(".exe") || !is_sha256_hex(sha256))
        throw ValidationError("O instalador requer endereço HTTPS e SHA-256 válidos.");
}

}  // namespace wvl
