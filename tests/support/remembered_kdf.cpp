// Key derivations remembered by the test programs. A password hash costs
// 600,000 PBKDF2 iterations: 0.2 s, and over a second under the sanitizers,
// whose interceptors see every memcpy of OpenSSL's loop. The party-server
// tests sign the same accounts in again and again, and ctest starts every
// test in a process of its own. A derivation is a pure function of its
// inputs, so the remembered key is the key: the tests see the same bytes, a
// new input is derived for real, and the store counts its derivations as
// before (key_derivations()). Remembered in memory, and in a folder of the
// build tree that later test processes read ("test-kdf-cache" beside the
// programs' bin/). Linked into every test program with --wrap (see
// CMakeLists.txt); never into the product.

#include <openssl/evp.h>
#include <unistd.h>

#include "core/text.h"
#include "tests/support/build_paths.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

extern "C" int __real_PKCS5_PBKDF2_HMAC(const char* pass, int passlen, const unsigned char* salt, int saltlen, int iter,
                                        const EVP_MD* digest, int keylen, unsigned char* out);

namespace {

namespace fs = std::filesystem;

std::mutex mutex;
std::map<std::string, std::string> known;

// The build tree's folder of derivations, or empty when it cannot be made.
const fs::path& cache_folder() {
    static const fs::path folder = [] {
        std::error_code ec;
        fs::path made = wvl::test::build_dir() / "test-kdf-cache";
        fs::create_directories(made, ec);
        return ec ? fs::path() : made;
    }();
    return folder;
}

// One file per input, named by the input's SHA-256: the input holds the
// password, the name does not.
fs::path cache_file(const std::string& input) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha256(), nullptr);
    return cache_folder() / wvl::to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string read_cached(const std::string& input, int keylen) {
    if (cache_folder().empty()) return {};
    std::ifstream in(cache_file(input), std::ios::binary);
    std::string key(static_cast<std::size_t>(keylen) + 1, '\0');
    in.read(key.data(), static_cast<std::streamsize>(key.size()));
    // Exactly keylen bytes, or nothing usable.
    if (in.gcount() != keylen) return {};
    key.resize(static_cast<std::size_t>(keylen));
    return key;
}

// Written under a name of this process's and renamed into place, so a reader
// never sees half a key; two processes writing the same key is harmless.
void write_cached(const std::string& input, const std::string& key) {
    if (cache_folder().empty()) return;
    const fs::path target = cache_file(input);
    const fs::path part = target.string() + "." + std::to_string(getpid()) + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(key.data(), static_cast<std::streamsize>(key.size()));
        if (!out.flush()) return;
    }
    std::error_code ec;
    fs::rename(part, target, ec);
    if (ec) fs::remove(part, ec);
}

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
        auto found = known.find(input);
        if (found == known.end()) {
            if (std::string key = read_cached(input, keylen); !key.empty())
                found = known.emplace(input, std::move(key)).first;
        }
        if (found != known.end()) {
            std::memcpy(out, found->second.data(), found->second.size());
            return 1;
        }
    }
    const int derived = __real_PKCS5_PBKDF2_HMAC(pass, passlen, salt, saltlen, iter, digest, keylen, out);
    if (derived == 1) {
        std::string key(reinterpret_cast<const char*>(out), static_cast<std::size_t>(keylen));
        std::lock_guard lock(mutex);
        write_cached(input, key);
        known.emplace(std::move(input), std::move(key));
    }
    return derived;
}
