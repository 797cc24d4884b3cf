/*
 * Decides whether a downloaded installer may be trusted, by checking a JSON report on its
 * signature against a list of certificate fingerprints and the announced version. The checks run
 * in a fixed order and the first failure throws, so returning normally means that all passed.
 */
#include "updates/trusted_publisher.h"

#include <algorithm>
#include <stdexcept>

#include "core/validation_error.h"
#include "release_key.h"
#include "updates/update_urls.h"
#include "updates/versions.h"

namespace wvl {

namespace {

// Blanks are kept as part of an entry; "a,b," gives "a" and "b", as a trailing comma adds nothing.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> entries;
    while (!text.empty()) {
        const std::size_t comma = std::min(text.find(','), text.size());
        entries.emplace_back(text.substr(0, comma));
        // Clamped because remove_prefix past the end is undefined; the last entry has no comma to
        // skip.
        text.remove_prefix(std::min(comma + 1, text.size()));
    }
    return entries;
}

// A missing or non-text field reads as empty, so it fails the caller's comparison instead of
// raising a JSON error.
std::string text_field(const Json& report, const char* key) {
    if (!report.is_object() || !report.contains(key)) return {};
    const Json& value = report.at(key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

const std::vector<std::string> CERTIFICATE_SHA256 = split_list(release::kTrustedPublishers);

void validate_signature_report(const Json& report, std::string_view latest, const std::vector<std::string>& allowed) {
    if (allowed.empty()) throw ValidationError("Editor da atualização ainda não foi configurado.");

    const bool valid = text_field(report, "status") == "Valid" && report.is_object() &&
                       report.contains("timestamped") && report.at("timestamped") == true;
    if (!valid) throw ValidationError("A assinatura digital do instalador não é válida.");

    const std::string signer = ascii_lower(text_field(report, "certificate_sha256"));
    const bool listed = std::any_of(allowed.begin(), allowed.end(),
                                    [&](const std::string& entry) { return ascii_lower(entry) == signer; });
    if (!listed) throw ValidationError("O instalador não foi assinado pelo editor do Warvel.");

    // The status check above has already established that report is an object.
    if (!report.contains("version") || !report.at("version").is_string())
        throw ValidationError("Versão do instalador inválida.");
    if (normalized_version(report.at("version").get<std::string>()) != normalized_version(latest))
        throw ValidationError("A versão assinada não corresponde à atualização anunciada.");
}

void verify_installer(const std::filesystem::path& path, std::string_view latest,
                      const std::vector<std::string>& allowed) {
    // The inspection runs first, even when allowed is empty.
    validate_signature_report(inspect_signature(path), latest, allowed);
}

}  // namespace wvl
