/*
 * Builds a throwaway certificate hierarchy with OpenSSL and leaves it on disk as PEM files, so
 * that TLS tests can load it by path. The first request for the shared set creates two self-signed
 * CAs and then three server pairs, because a CA's certificate and key must exist before they can
 * sign. CA private keys stay in memory and are freed once the set is built, so nothing more can be
 * signed by these CAs afterwards. Later requests return the same paths, and the folder goes away
 * at process exit.
 */
#include "tests/link/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

namespace wvl::testing {

namespace {

namespace fs = std::filesystem;

// Lets unique_ptr own OpenSSL objects, so a check that throws midway through issuing leaks neither
// key nor certificate.
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// Throws out of the static initialisation in shared(), so the failure reaches the test that asked
// for the set, and the next call tries the build again.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// `value` uses OpenSSL's configuration syntax. The context supplies subject and issuer, and "hash"
// is computed from the subject's public key, so the key must be set on `cert` before this runs.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Issues a certificate for `key`; self-signed when no issuer is given.
Cert issue(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, const char* san) {
    // Shared by both CAs, so serials differ across the whole set: a first build gives the CAs 1
    // and 2 and the server pairs 3 to 5.
    static long serial = 1;
    Cert cert(X509_new());
    // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
    // Starting an hour in the past tolerates small clock differences; the end is seven days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // A self-signed certificate is its own signer, so its subject name must be filled in before it
    // is copied as the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // `san` is read only in the other branch, which is why the CAs can pass null for it.
    if (!issuer) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, san);
    }
    // Signing comes last because the signature covers all the fields and extensions above.
    // X509_sign returns the signature's size, or zero on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
    return cert;
}

void write_cert(const fs::path& path, X509* cert) {
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "open certificate file");
    PEM_write_X509(file, cert);
    std::fclose(file);
}

void write_key(const fs::path& path, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "open key file");
    PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

// `ca` and `ca_key` must belong together, or the chain will not verify. Both are only borrowed;
// the new server key is freed on return and lives on in its file.
CertificatePair server_pair(const fs::path& dir, const char* stem, X509* ca, EVP_PKEY* ca_key, const char* san) {
    Key key = new_key();
    Cert cert = issue(key.get(), "Warvel test server", ca, ca_key, san);
    CertificatePair pair{dir / (std::string(stem) + ".crt"), dir / (std::string(stem) + ".key")};
    write_cert(pair.cert, cert.get());
    write_key(pair.key, key.get());
    return pair;
}

TestPki make_pki() {
    TestPki pki;
    std::random_device random;
    // The random suffix keeps test processes running at the same time out of each other's folders.
    pki.dir = fs::temp_directory_path() / ("warvel-test-pki-" + std::to_string(random()));
    fs::create_directories(pki.dir);

    Key ca_key = new_key();
    Cert ca = issue(ca_key.get(), "Warvel Test CA", nullptr, nullptr, nullptr);
    Key other_key = new_key();
    Cert other = issue(other_key.get(), "Unrelated Test CA", nullptr, nullptr, nullptr);
    pki.ca = pki.dir / "ca.crt";
    pki.other_ca = pki.dir / "other-ca.crt";
    write_cert(pki.ca, ca.get());
    write_cert(pki.other_ca, other.get());

    // The three pairs isolate one cause of refusal each: the first should pass, the second lacks
    // the IP name, and the third has the right names but the wrong CA.
    pki.server_ip = server_pair(pki.dir, "server-ip", ca.get(), ca_key.get(), "IP:127.0.0.1,DNS:localhost");
    pki.server_no_ip = server_pair(pki.dir, "server-no-ip", ca.get(), ca_key.get(), "DNS:localhost");
    pki.server_other = server_pair(pki.dir, "server-other", other.get(), other_key.get(), "IP:127.0.0.1,DNS:localhost");
    return pki;
}

}  // namespace

// The function-local static makes the first call build the set exactly once even with several
// threads, and keeps the reference valid until static destruction.
const TestPki& TestPki::shared() {
    // Removed again when the process ends.
    struct Owned {
        TestPki pki = make_pki();
        ~Owned() {
            // The error_code overload keeps a failed removal from throwing out of a destructor.
            std::error_code ignored;
            fs::remove_all(pki.dir, ignored);
        }
    };
    static const Owned owned;
    return owned.pki;
}

}  // namespace wvl::testing
