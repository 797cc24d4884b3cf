/*
 * Makes Ed25519 key pairs with OpenSSL, exports the public half as Base64 of its 32 raw bytes, and
 * signs byte strings with the private half. A failed generation, export or signing throws
 * std::runtime_error.
 */
#include "release_keys.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace wvl::test {

std::string base64(const unsigned char* data, std::size_t size) {
    // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, and returns the length
    // without it. A 32-byte key needs 4 * 11 + 1 = 45 bytes and is cut back to 44 characters.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

ReleaseKey make_release_key() {
    ReleaseKey made;
    made.key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!made.key) throw std::runtime_error("Ed25519 key generation failed");
    unsigned char raw[32];
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(made.key.get(), raw, &size) != 1 || size != sizeof raw)
        throw std::runtime_error("Ed25519 public key export failed");
    made.public_base64 = base64(raw, size);
    return made;
}

std::string ReleaseKey::sign(const std::string& bytes) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    const bool ok =
        ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || size != sizeof signature) throw std::runtime_error("Ed25519 signing failed");
    return base64(signature, size);
}

}  // namespace wvl::test
