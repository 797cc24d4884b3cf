#pragma once

// Certificates made at test time with OpenSSL: throw-away CAs, server
// certificates they sign, and a ready-made set shared by the TLS tests.
// Nothing here is ever shipped.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>

namespace wvl::test {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

struct Identity {
    KeyPtr key;
    CertPtr cert;
};

Identity make_ca(const std::string& common_name);

// A server certificate signed by the CA; names like "DNS:localhost" or
// "IP:127.0.0.1".
Identity make_server(const Identity& ca, const std::string& common_name, const std::string& subject_alt_names);

void write_pem(const X509* cert, const std::filesystem::path& path);
void write_pem(EVP_PKEY* key, const std::filesystem::path& path);

// Writes a fresh P-256 private key as PEM.
void write_key(const std::filesystem::path& key_file);

// Writes a fresh P-256 key and a self-signed certificate for the IP address
// 127.0.0.1 (subject alternative name) as PEM files.
void write_self_signed(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

// The same with a fresh 2048-bit RSA key.
void write_rsa_self_signed(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

struct CertificatePair {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// A test CA, a second unrelated CA, and server certificates signed by them,
// as files.
struct TestPki {
    std::filesystem::path dir;
    std::filesystem::path ca;        // trust anchor for the client
    std::filesystem::path other_ca;  // an unrelated CA
    CertificatePair server_ip;       // by `ca`, names 127.0.0.1 and localhost
    CertificatePair server_no_ip;    // by `ca`, names localhost only
    CertificatePair server_other;    // by `other_ca`, names 127.0.0.1

    // Made once per process in a fresh temporary folder.
    static const TestPki& shared();
};

}  // namespace wvl::test
