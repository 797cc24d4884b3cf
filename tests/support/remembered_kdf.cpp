// Key derivations remembered for the life of a test process. A password
// hash costs 600,000 PBKDF2 iterations: 0.2 s, and over a second under the
// sanitizers, whose interceptors see every memcpy of OpenSSL's loop. The
// party-server tests sign the same accounts in again and again. A derivation
// is a pure function of its inputs, so the remembered key is the key: the
// tests see the same bytes, a new input is derived for real, and the store
// counts its derivations as before (key_derivations()). Linked into every
// test program with --wrap (see CMakeLists.txt); never into the product.

#include <openssl/evp.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>

extern "C" int __real_PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                                        const EVP_MD* digest, int keylen, unsigned char* out);

namespace {

std::mutex mutex;
std::map<std::string, std::string> known;

}  // namespace

extern "C" int __wrap_PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                                        const EVP_MD* digest, int keylen, unsigned char* out) {
    if (passlen < 0 || saltlen < 0 || keylen <= 0 || !digest)
        return __real_PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest, keylen, out);
    std::string input = EVP_MD_get0_name(digest);
    input += '\0' + std::to_string(iter) + '\0' + std::to_string(keylen) + '\0' + std::to_string(saltlen) + '\0';
    input.append(reinterpret_cast<const char*>(salt), static_cast<std::size_t>(saltlen));
    input.append(pass, static_cast<std::size_t>(passlen));
    {
        std::lock_guard lock(mutex);
        if (auto found = known.find(input); found != known.end()) {
            std::memcpy(out, found->second.data(), found->second.size());
            return 1;
        }
    }
    const int derived = __real_PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest, keylen, out);
    if (derived == 1) {
        std::lock_guard lock(mutex);
        known.emplace(std::move(input),
                      std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(keylen)));
    }
    return derived;
}
