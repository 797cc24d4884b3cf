#pragma once

// Certificates made at test time: a test CA, a second unrelated CA, and server
// certificates signed by them. Nothing here is ever shipped.

#include <filesystem>

namespace wvl::testing {

struct CertificatePair {
    std::filesystem::path cert;
    std::filesystem::path key;
};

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

}  // namespace wvl::testing
