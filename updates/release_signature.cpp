/*
 * Decides whether an update manifest may be believed, from its raw bytes, a detached signature
 * text and the time. Key and signature texts pass through decode_base64 and a length check into
 * fixed-size arrays, and OpenSSL then tries the signature against one key after another. The
 * parsers report bad text as nullopt, which the two checking functions turn into a
 * ValidationError. Signature and expiry are checked separately, so a caller that needs both must
 * call both.
 */
#include "updates/release_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "core/validation_error.h"
#include "release_key.h"

namespace wvl {

const std::string RELEASE_PUBLIC_KEY = release::kReleasePublicKey;

namespace {

// Gives a character's 6-bit value: 'A' is 0, 'a' 26, '0' 52. The -1 for the rest also covers '=',
// so padding in the middle of a text makes decode_base64 fail.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// A key or context that OpenSSL cannot create counts as a failed verification, so the caller moves
// on to its next key.
bool verifies(const Ed25519PublicKey& key, const Ed25519Signature& signature, std::string_view message) {
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 signs the message itself: no separate digest, so a null one.
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    // Only 1 is a match: OpenSSL reports a wrong signature as 0 and may report other errors as
    // negative values, which a plain truth test would accept.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Fixed-width decimal digits, ASCII only.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    // There is no bounds test here: the caller must know that at + count lies within text, as
    // parse_expiry does from the length of 20.
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

std::optional<std::vector<unsigned char>> decode_base64(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with('=')) padding = 1;
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        const int value = base64_value(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        if (i % 4 == 3) {
            out.push_back(static_cast<unsigned char>(bits >> 16));
            out.push_back(static_cast<unsigned char>(bits >> 8));
            out.push_back(static_cast<unsigned char>(bits));
            bits = 0;
        }
    }
    // The last group: 3 characters carry 2 bytes, 2 characters 1 byte; the
    // bits that fall off must be zero, so each byte string has one spelling.
    if (padding == 1) {
        // For "QUI=" bits holds 66824 here: its low two bits are zero, and the shifts give 65 and
        // 66, the bytes of "AB".
        if (bits & 0x3) return std::nullopt;
        out.push_back(static_cast<unsigned char>(bits >> 10));
        out.push_back(static_cast<unsigned char>(bits >> 2));
    } else if (padding == 2) {
        // "QQ==" leaves 1040, which gives the byte 65; "QR==" leaves 1041, whose lowest bit is
        // set, and is refused.
        if (bits & 0xF) return std::nullopt;
        out.push_back(static_cast<unsigned char>(bits >> 4));
    }
    return out;
}

std::optional<std::vector<Ed25519PublicKey>> parse_release_keys(std::string_view value) {
    std::vector<Ed25519PublicKey> keys;
    if (value.empty()) return keys;
    while (true) {
        const auto comma = value.find(',');
        // Without a comma, substr takes the whole rest. A trailing comma leaves an empty last
        // part, which decode_base64 refuses, and one bad part voids the whole list.
        const auto bytes = decode_base64(value.substr(0, comma));
        if (!bytes || bytes->size() != Ed25519PublicKey().size()) return std::nullopt;
        Ed25519PublicKey key;
        std::copy(bytes->begin(), bytes->end(), key.begin());
        keys.push_back(key);
        if (comma == std::string_view::npos) return keys;
        value.remove_prefix(comma + 1);
    }
}

std::optional<Ed25519Signature> parse_signature_file(std::string_view content) {
    if (content.ends_with("\r\n")) content.remove_suffix(2);
    else if (content.ends_with('\n')) content.remove_suffix(1);
    const auto bytes = decode_base64(content);
    if (!bytes || bytes->size() != Ed25519Signature().size()) return std::nullopt;
    Ed25519Signature signature;
    std::copy(bytes->begin(), bytes->end(), signature.begin());
    return signature;
}

void verify_manifest_signature(std::string_view manifest_bytes, std::string_view signature_file,
                               std::string_view release_keys) {
    const auto keys = parse_release_keys(release_keys);
    const auto signature = parse_signature_file(signature_file);
    // A build whose key setting cannot be read accepts nothing.
    if (keys && signature) {
        // An empty key list runs this loop zero times and so ends in the throw.
        for (const Ed25519PublicKey& key : *keys)
            if (verifies(key, *signature, manifest_bytes)) return;
    }
    throw ValidationError(std::string(SIGNATURE_INVALID));
}

std::optional<std::chrono::sys_seconds> parse_expiry(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    if (*h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    // ok() knows month lengths and leap years: 2024-02-29 passes, 2023-02-29 does not.
    if (!date.ok()) return std::nullopt;
    return sys_days{date} + hours{*h} + minutes{*mi} + seconds{*s};
}

void check_manifest_expiry(const Json& manifest, std::chrono::system_clock::time_point now) {
    const auto found = manifest.find("expires");
    if (found == manifest.end() || !found->is_string()) throw ValidationError("Manifesto inválido.");
    const auto expires = parse_expiry(found->get_ref<const std::string&>());
    if (!expires) throw ValidationError("Manifesto inválido.");
    // An expiry equal to now already counts as expired.
    if (!(*expires > now)) throw ValidationError(std::string(MANIFEST_EXPIRED));
}

std::string signature_url(std::string_view manifest_url) { return std::string(manifest_url) + ".sig"; }

}  // namespace wvl
