/*
 * Makes throwaway keys and certificates with OpenSSL for tests. Each call generates a new P-256
 * key; check turns the failures it is given into a runtime_error, and Owned then frees whatever
 * was made up to that point.
 */
#include "tests/server/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace wvl::testing {
namespace {

// unique_ptr picks the overload by pointer type and never calls it with null, which fclose could
// not take.
struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(FILE* f) const { std::fclose(f); }
};
template <class T>
using Owned = std::unique_ptr<T, Deleter>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> new_key() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

Owned<FILE> open_for_writing(const std::filesystem::path& path) {
    Owned<FILE> file(std::fopen(path.c_str(), "wb"));
    check(file != nullptr, "fopen");
    return file;
}

void save_key(EVP_PKEY* key, const std::filesystem::path& path) {
    auto file = open_for_writing(path);
    // The null cipher leaves the key unencrypted, so it loads without a passphrase.
    check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_PrivateKey");
}

}  // namespace

void write_key(const std::filesystem::path& key_file) {
    save_key(new_key().get(), key_file);
}

void write_self_signed(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    auto key = new_key();
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Version numbers count from zero: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from an hour ago (3600 s), which tolerates a clock slightly behind, to one day ahead
    // (86400 s).
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // An issuer equal to the subject, with the signature below made by its own key, makes it
    // self-signed.
    X509_set_issuer_name(cert.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
        Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
        check(ext != nullptr && X509_add_ext(cert.get(), ext.get(), -1) == 1, "extension");
    }
    // Signing comes after the fields and extensions are set, since the signature covers them.
    // X509_sign returns the signature's size, hence > 0.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
    auto file = open_for_writing(cert_file);
    check(PEM_write_X509(file.get(), cert.get()) == 1, "PEM_write_X509");
    save_key(key.get(), key_file);
}

}  // namespace wvl::testing
