/*
 * Builds keys and certificates in memory with OpenSSL and writes them out as PEM files. Every
 * certificate follows one path: a key, an unsigned certificate around it, an issuer name,
 * extensions, and the signature last, because it covers all the rest. Failures in the steps passed
 * to the checking helper surface as exceptions. The shared set is built on first use and lives in
 * one folder until the process ends.
 */
#include "tests/support/test_pki.h"
#include "tests/support/temp_dir.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <random>
#include <stdexcept>

namespace wvl::test {

namespace {

namespace fs = std::filesystem;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// `value` uses OpenSSL's configuration syntax. The context names both certificates because key
// identifiers are computed from them: "hash" reads the subject's public key, "keyid" the issuer's
// identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    // X509_add_ext stores a copy, so ours is freed either way, and before the check can throw.
    const bool added = X509_add_ext(cert, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    check(added, "X509_add_ext");
}

// Serial numbers only need to differ between certificates of one issuer.
long next_serial() {
    static long serial = 1;
    return serial++;
}

// The result has no issuer and no signature yet; callers add both.
CertPtr new_cert(EVP_PKEY* key, const std::string& common_name) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // Versions count from zero: 2 means X.509 v3, the first that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), next_serial());
    // Valid from an hour ago, so a slightly different clock does not reject it, until 30 days
    // (2,592,000 seconds) from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

// Replaces an existing file; the caller closes the handle.
std::FILE* open_for_writing(const fs::path& path) {
    // The narrow name: test folders have ASCII names on every system.
    std::FILE* file = std::fopen(path.string().c_str(), "wb");
    check(file != nullptr, "fopen");
    return file;
}

// The stem "server-ip" gives server-ip.crt and server-ip.key.
CertificatePair server_pair(const fs::path& dir, const char* stem, const Identity& ca, const char* san) {
    Identity server = make_server(ca, "Warvel test server", san);
    CertificatePair pair{dir / (std::string(stem) + ".crt"), dir / (std::string(stem) + ".key")};
    write_pem(server.cert.get(), pair.cert);
    write_pem(server.key.get(), pair.key);
    return pair;
}

TestPki make_pki() {
    TestPki pki;
    pki.dir = make_temp_folder("warvel-test-pki");

    // Both CA keys are dropped on return, so nothing more can be signed by these CAs later.
    Identity ca = make_ca("Warvel Test CA");
    Identity other = make_ca("Unrelated Test CA");
    pki.ca = pki.dir / "ca.crt";
    pki.other_ca = pki.dir / "other-ca.crt";
    write_pem(ca.cert.get(), pki.ca);
    write_pem(other.cert.get(), pki.other_ca);

    pki.server_ip = server_pair(pki.dir, "server-ip", ca, "IP:127.0.0.1,DNS:localhost");
    pki.server_no_ip = server_pair(pki.dir, "server-no-ip", ca, "DNS:localhost");
    // Same names as server_ip, so only the issuer can make a client that trusts `ca` refuse it.
    pki.server_other = server_pair(pki.dir, "server-other", other, "IP:127.0.0.1,DNS:localhost");
    return pki;
}

}  // namespace

Identity make_ca(const std::string& common_name) {
    Identity ca{make_key(), nullptr};
    ca.cert = new_cert(ca.key.get(), common_name);
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // make_server's "keyid:always" copies this identifier from the CA and fails without it.
    add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    // X509_sign returns the signature's size, not 1, hence the comparison with zero.
    check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    return ca;
}

Identity make_server(const Identity& ca, const std::string& common_name, const std::string& subject_alt_names) {
    Identity server{make_key(), nullptr};
    server.cert = new_cert(server.key.get(), common_name);
    X509_set_issuer_name(server.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(server.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature");
    add_extension(server.cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth");
    add_extension(server.cert.get(), ca.cert.get(), NID_subject_alt_name, subject_alt_names);
    add_extension(server.cert.get(), ca.cert.get(), NID_authority_key_identifier, "keyid:always");
    check(X509_sign(server.cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    return server;
}

void write_pem(const X509* cert, const std::filesystem::path& path) {
    std::FILE* file = open_for_writing(path);
    const bool ok = PEM_write_X509(file, cert) == 1;
    // Closed before the check, so a failed write does not leak the handle.
    std::fclose(file);
    check(ok, "PEM_write_X509");
}

void write_pem(EVP_PKEY* key, const std::filesystem::path& path) {
    std::FILE* file = open_for_writing(path);
    // No cipher and no passphrase: the key is stored unencrypted.
    const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(file);
    check(ok, "PEM_write_PrivateKey");
}

// The temporary key lives until the end of the full expression, so the raw pointer stays valid
// during the write.
void write_key(const std::filesystem::path& key_file) { write_pem(make_key().get(), key_file); }

void write_self_signed(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    KeyPtr key = make_key();
    CertPtr cert = new_cert(key.get(), "127.0.0.1");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_extension(cert.get(), cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    // Marked as a CA so that it can also serve as its own trust anchor.
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
    write_pem(cert.get(), cert_file);
    write_pem(key.get(), key_file);
}

void write_rsa_self_signed(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    KeyPtr key(EVP_RSA_gen(2048));
    check(key != nullptr, "EVP_RSA_gen");
    CertPtr cert = new_cert(key.get(), "127.0.0.1");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    // The only extension here; unlike the P-256 variant, no basic constraints are set.
    add_extension(cert.get(), cert.get(), NID_subject_alt_name, "IP:127.0.0.1");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "X509_sign");
    write_pem(cert.get(), cert_file);
    write_pem(key.get(), key_file);
}

const TestPki& TestPki::shared() {
    // Removed again when the process ends.
    struct Owned {
        TestPki pki = make_pki();
        ~Owned() {
            std::error_code ignored;
            // The error_code overload reports failure without throwing, which in a destructor
            // would end the process.
            fs::remove_all(pki.dir, ignored);
        }
    };
    // Initialized once even when threads race here; if make_pki throws, the next call tries again.
    static const Owned owned;
    return owned.pki;
}

}  // namespace wvl::test
