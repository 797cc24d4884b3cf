#pragma once

// What `warvel-server --demo` keeps under the client's data folder
// (`<data>/demo-server/`, 0700): a certificate for 127.0.0.1 with the local CA
// that signed it, a demo account database and the account's random password,
// every file 0600. Made on first use, reused on later runs.

#include <filesystem>
#include <string>

namespace wvl::party {

struct DemoSetup {
    std::filesystem::path dir;
    std::filesystem::path ca;    // trust anchor for the client (WVL_TLS_CA)
    std::filesystem::path cert;  // the server's certificate, naming 127.0.0.1 and localhost
    std::filesystem::path key;
    std::filesystem::path db;
    std::string login = "demo";
    std::string password;
};

// Makes or reuses the demo files in `dir`. Certificates are made again when a
// file is missing, does not verify against the CA, or expires within a week;
// the CA's private key is never written, so nothing else can be signed with it.
// Throws std::runtime_error (or the store's errors) when something cannot be made.
DemoSetup prepare_demo(const std::filesystem::path& dir);

// `<data>/demo-server` by the client's data-folder rule (WVL_DATA_DIR first).
std::filesystem::path demo_dir();

}  // namespace wvl::party
