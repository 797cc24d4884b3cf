#include "updates/secure_updates.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "core/validation_error.h"
#include "updates/release_signature.h"
#include "updates/update_helper.h"
#include "updates/update_http.h"
#include "updates/update_urls.h"
#include "updates/versions.h"

namespace wvl {

namespace {

// A manifest field that must be text; absent reads as empty.
std::string manifest_text(const Json& manifest, const char* key) {
    if (!manifest.contains(key)) return {};
    const Json& value = manifest.at(key);
    if (!value.is_string()) throw ValidationError("Manifesto inválido.");
    return value.get<std::string>();
}

std::string notes_text(const Json& manifest) {
    if (!manifest.contains("notes") || manifest.at("notes").is_null()) return {};
    const Json& notes = manifest.at("notes");
    return notes.is_string() ? notes.get<std::string>() : notes.dump();
}

// At most limit bytes of the body, plus one more when there is more: enough
// to know the body is too big without taking the rest.
std::string read_capped(const std::string& url, const UpdateSettings& settings, std::size_t limit) {
    std::string body;
    auto response = open_update(url, settings, settings.manifest_timeout);
    char piece[16 * 1024];
    while (body.size() <= limit) {
        const std::size_t want = std::min(sizeof piece, limit + 1 - body.size());
        const std::size_t got = response->read(piece, want);
        if (got == 0) break;
        body.append(piece, got);
    }
    return body;
}

// The signature file beside the manifest, fetched under the same rules. A
// signature that cannot be had is as good as a wrong one.
void check_signature(const std::string& manifest_url, const std::string& body, const UpdateSettings& settings) {
    std::string signature;
    try {
        signature = read_capped(signature_url(manifest_url), settings, SIGNATURE_MAX_BYTES);
    } catch (const std::exception&) {
        throw ValidationError(std::string(SIGNATURE_INVALID));
    }
    if (signature.size() > SIGNATURE_MAX_BYTES) throw ValidationError(std::string(SIGNATURE_INVALID));
    verify_manifest_signature(body, signature, settings.release_public_key);
}

Json read_manifest(const std::string& url, const UpdateSettings& settings) {
    const std::string body = read_capped(url, settings, MANIFEST_MAX_BYTES);
    if (body.size() > MANIFEST_MAX_BYTES) throw ValidationError("Manifesto muito grande.");
    // The signature covers the exact bytes, so it is checked before the
    // parser sees them.
    if (!settings.release_public_key.empty()) check_signature(url, body, settings);
    return parse_manifest(body, settings);
}

}  // namespace

// The manifest's own fields, whoever read its bytes.
static void check_manifest(const Json& manifest, const UpdateSettings& settings) {
    if (!manifest.is_object()) throw ValidationError("Manifesto inválido.");
    normalized_version(manifest_text(manifest, "version"));
    validate_installer_url(manifest_text(manifest, "installer_url"), manifest_text(manifest, "sha256"), settings);
    // Without an expiry a replayed old manifest would hold users back for ever.
    if (!settings.release_public_key.empty()) check_manifest_expiry(manifest, settings.now());
}

Json parse_manifest(std::string_view body, const UpdateSettings& settings) {
    if (body.size() > MANIFEST_MAX_BYTES) throw ValidationError("Manifesto muito grande.");
    // A byte-order mark is not JSON text, although the parser would skip it.
    if (body.starts_with("\xEF\xBB\xBF")) throw ValidationError("Manifesto inválido.");
    Json manifest = Json::parse(body, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_discarded() || !manifest.is_object()) throw ValidationError("Manifesto inválido.");
    check_manifest(manifest, settings);
    return manifest;
}

Json get_manifest(const UpdateSettings& settings) {
    Json manifest = manifest_from_helper(settings);
    check_manifest(manifest, settings);
    return manifest;
}

Json fetch_manifest(const UpdateSettings& settings) {
    std::vector<std::string> failures;
    for (const std::string& url : {settings.manifest_url(), settings.legacy_manifest_url()}) {
        try {
            return read_manifest(url, settings);
        } catch (const std::exception& error) {
            failures.emplace_back(error.what());
        }
    }
    std::string joined;
    for (const auto& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
    throw ValidationError("Não foi possível verificar a atualização por HTTPS: " + joined);
}

UpdateThread::UpdateThread(std::shared_ptr<EventQueue> queue, bool manual, UpdateSettings settings)
    : _queue(std::move(queue)), _manual(manual), _settings(std::move(settings)) {}

void UpdateThread::run() noexcept {
    try {
        try {
            const Json manifest = get_manifest(_settings);
            const std::string version(trim_blanks(manifest_text(manifest, "version")));
            const std::string installer_url(trim_blanks(manifest_text(manifest, "installer_url")));
            const std::string sha256 = ascii_lower(trim_blanks(manifest_text(manifest, "sha256")));
            const std::string notes(trim_blanks(notes_text(manifest)));

            if (!(version_tuple(version) > version_tuple(VERSION))) {
                if (_manual) _queue->put({events::UpdateCurrent{}, std::nullopt});
                return;
            }
            validate_installer_url(installer_url, sha256, _settings);
            _queue->put({events::UpdateAvailable{version, installer_url, sha256, notes}, std::nullopt});
        } catch (const std::exception& error) {
            log(std::string("Falha ao verificar atualização: ") + error.what());
            if (_manual) _queue->put({events::UpdateError{error.what()}, std::nullopt});
        }
    } catch (...) {
        // Nothing leaves a worker's run function; a failure to queue is lost.
    }
}

void UpdateThread::start(std::shared_ptr<EventQueue> queue, bool manual, UpdateSettings settings) {
    std::thread([worker = UpdateThread(std::move(queue), manual, std::move(settings))]() mutable {
        worker.run();
    }).detach();
}

}  // namespace wvl
