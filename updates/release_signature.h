#pragma once

// Signed manifests: each channel serves "update.json.sig" beside
// "update.json", the Ed25519 signature of the manifest's exact bytes made with
// the offline release key, and the manifest carries an "expires" time. When
// the build names a release key, a manifest counts only with a signature by
// that key and an expiry still ahead; without a key nothing here runs.
//
// Forms:
// - release key (build setting WVL_RELEASE_PUBLIC_KEY): Base64 of the 32 raw
//   Ed25519 public-key bytes (44 characters); during a key rotation two such
//   keys separated by a comma, either of which may sign.
// - "update.json.sig": Base64 of the 64-byte signature (88 characters),
//   optionally followed by a line end; at most SIGNATURE_MAX_BYTES.
// - "expires": UTC text exactly "YYYY-MM-DDTHH:MM:SSZ".

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_writer.h"

namespace wvl {

// The release key(s) this build trusts; empty in development builds.
extern const std::string RELEASE_PUBLIC_KEY;

inline constexpr std::size_t SIGNATURE_MAX_BYTES = 512;
inline constexpr std::string_view SIGNATURE_INVALID = "Assinatura da atualização inválida.";
inline constexpr std::string_view MANIFEST_EXPIRED = "Manifesto de atualização expirado.";

using Ed25519PublicKey = std::array<unsigned char, 32>;
using Ed25519Signature = std::array<unsigned char, 64>;

// Strict standard Base64 with padding: no blanks inside, no other alphabet,
// unused bits zero. nullopt when the text is not exactly that.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text);

// The keys of a WVL_RELEASE_PUBLIC_KEY value; nullopt when any part is not a
// Base64 32-byte key. An empty value gives an empty list.
std::optional<std::vector<Ed25519PublicKey>> parse_release_keys(std::string_view value);

// The signature file's content; nullopt unless it is the Base64 of 64 bytes,
// optionally followed by "\n" or "\r\n".
std::optional<Ed25519Signature> parse_signature_file(std::string_view content);

// Throws ValidationError(SIGNATURE_INVALID) unless signature_file holds a
// signature of exactly these manifest bytes by one of the keys.
void verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_file,
                               std::string_view release_keys);

// "YYYY-MM-DDTHH:MM:SSZ" as a UTC instant; nullopt for any other text or a
// date that does not exist. Independent of the process locale.
std::optional<std::chrono::sys_seconds> parse_expiry(std::string_view text);

// Throws ValidationError "Manifesto inválido." when "expires" is absent, not
// text or malformed, and MANIFEST_EXPIRED unless it lies after now.
void check_manifest_expiry(const Json& manifest, std::chrono::system_clock::time_point now);

// The signature's address for a manifest address ("…/update.json.sig").
std::string signature_url(std::string_view manifest_url);

}  // namespace wvl
