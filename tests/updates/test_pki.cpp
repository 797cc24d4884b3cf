/*
 * Makes P-256 keys and X.509 certificates in memory, so the tests need no stored key material. A
 * self-signed CA comes first, then server certificates that take their issuer name, authority key
 * identifier and signature from it. Both kinds start as the same unsigned certificate, get an
 * issuer and extensions, and are signed last, because the signature covers all the other contents.
 * Only certificates are written to disk, as PEM, and a failed check throws std::runtime_error.
 */
#include "test_pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace wvl::test {

namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("OpenSSL: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
    return key;
}

// The context lets OpenSSL derive values: "hash" is computed from the subject's public key, and
// "keyid:always" copies the issuer's key identifier.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, extension, -1);
    // X509_add_ext stores a copy, so this one is still owned here.
    X509_EXTENSION_free(extension);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new");
    // The version field counts from zero: 2 is X.509 v3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Starting an hour ago keeps a small clock difference from making the certificate not yet
    // valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                               -1, -1, 0);
    return cert;
}

}  // namespace

Identity make_ca(const std::string& common_name) {
    static long serial = 1;
    Identity ca{make_key(), nullptr};
    ca.cert = new_cert(ca.key.get(), common_name, serial++);
    X509_set_issuer_name(ca.cert.get(), X509_get_subject_name(ca.cert.get()));
    add_extension(ca.cert.get(), ca.cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.cert.get(), ca.cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // make_server depends on this identifier: "keyid:always" fails when the issuer has none.
    add_extension(ca.cert.get(), ca.cert.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca.cert.get(), ca.key.get(), EVP_sha256()) > 0, "X509_sign");
    return ca;
}

Identity make_server(const Identity& ca, const std::string& common_name, const std::string& subject_alt_names) {
    static long serial = 1000;
    Identity server{make_key(), nullptr};
    server.cert = new_cert(server.key.get(), common_name, serial++);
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
    std::FILE* file = std::fopen(path.c_str(), "wb");
    check(file != nullptr, "fopen");
    const bool ok = PEM_write_X509(file, cert) == 1;
    std::fclose(file);
    // Checked after the close, so that a failed write leaves no open file.
    check(ok, "PEM_write_X509");
}

}  // namespace wvl::test
