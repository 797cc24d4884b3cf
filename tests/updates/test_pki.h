#pragma once

// A throw-away certificate authority for the tests: EC keys and X.509
// certificates made with OpenSSL at test time.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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

}  // namespace wvl::test
