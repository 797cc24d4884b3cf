/*
 * Prepares a local demo server's certificates, database and password, keeping what still works
 * from an earlier run. prepare_demo narrows the folder's mode first, since the files written later
 * rely on it, then checks the certificate set and replaces it as a whole if any part fails.
 * prepare_account then brings the password file and the account into line. OpenSSL objects are
 * held by owning pointers, and failures while creating something throw, whereas failures while
 * reading old files just lead to new ones.
 */
#include "server/tools/demo_setup.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "core/file_read.h"
#include "core/paths.h"
#include "server/account_store.h"

namespace wvl::party {

namespace fs = std::filesystem;

namespace {

// One deleter for the OpenSSL types used here; overload resolution picks the matching free
// function.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_STORE* p) const { X509_STORE_free(p); }
    void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;

// Certificates last 365 days and are replaced in the last 7, so a set is reused for about 358
// days.
constexpr long DAY = 24 * 3600;
constexpr long CERT_DAYS = 365;
constexpr int RENEW_DAYS = 7;

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("demo certificate: " + what);
}

constexpr auto SECRET_FILE = fs::perms::owner_read | fs::perms::owner_write;

// The folder is 0700 before anything is written into it, so the moment
// before the file's own mode is narrowed shows nothing to other users.
void write_secret_file(const fs::path& path, const std::string& bytes) {
    // Written under a temporary name beside the target and then renamed, so a reader finds the old
    // content or the new, not half of it.
    fs::path temp = path;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << bytes;
        // Closed explicitly so that an error while flushing the last bytes shows up in the check
        // below.
        out.close();
        if (!out) throw std::runtime_error("cannot write " + temp.string());
    }
    // Narrowed before the rename, so the final name does not appear with a wider mode.
    fs::permissions(temp, SECRET_FILE, fs::perm_options::replace);
    fs::rename(temp, path);
}

// Empty when the file is missing or unreadable: the demo then makes it anew.
std::string read_file(const fs::path& path) { return read_file_bytes(path).value_or(std::string()); }

std::string pem_of(X509* cert) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    check(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the bytes are copied out before the BIO is
    // freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase: the key is stored unencrypted, and the file mode is what keeps
    // it private.
    check(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Returns null for a missing, empty or malformed file, which certificates_usable takes as a reason
// to start over.
Cert read_cert(const fs::path& path) {
    const std::string pem = read_file(path);
    // The BIO reads from `pem` without copying it, so the string has to outlive it.
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key read_key(const fs::path& path) {
    const std::string pem = read_file(path);
    std::unique_ptr<BIO, Free> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Builds an extension from OpenSSL's text syntax. The context supplies the issuer and subject
// certificates, which the key identifier extensions need to find their values.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    check(extension != nullptr, "extension");
    // X509_add_ext stores a copy, so ours is freed before the result is checked and a failure
    // leaks nothing. The -1 appends it at the end.
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    check(added == 1, "extension");
}

// A certificate for `key`, self-signed when `issuer` is null.
Cert issue(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    check(cert != nullptr, "X509_new");
    unsigned char serial[16];
    check(RAND_bytes(serial, sizeof serial) == 1, "serial");
    serial[0] &= 0x7f;  // a positive number
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
    check(number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())), "serial");
    // Versions count from zero, so 2 means X.509 v3, which extensions require.
    check(X509_set_version(cert.get(), 2) == 1, "version");
    // Starts an hour in the past, so a clock that runs slightly behind still accepts a new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), CERT_DAYS * DAY);
    check(X509_set_pubkey(cert.get(), key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject name and public key must be set
    // before this point.
    X509* signer = issuer ? issuer : cert.get();
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
    if (!issuer) {
        // pathlen:0 lets this CA sign server certificates but no further CA below it.
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The server certificate's authority key identifier is copied from this one, so the CA has
        // to carry it.
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        // Clients match the host against these names, so the demo server can be reached by
        // loopback address or as localhost.
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers everything set above; a later change would
    // invalidate it. X509_sign returns the signature's size, or 0 on failure.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
    return cert;
}

// True when the three files make a usable set for another week at least.
bool certificates_usable(const DemoSetup& d) {
    Cert ca = read_cert(d.ca);
    Cert cert = read_cert(d.cert);
    Key key = read_key(d.key);
    if (!ca || !cert || !key) return false;
    // Catches a key and certificate from different runs, as an interrupted make_certificates can
    // leave behind.
    if (X509_check_private_key(cert.get(), key.get()) != 1) return false;
    if (X509_check_ip_asc(cert.get(), "127.0.0.1", 0) != 1) return false;
    std::unique_ptr<X509_STORE, Free> store(X509_STORE_new());
    std::unique_ptr<X509_STORE_CTX, Free> context(X509_STORE_CTX_new());
    // The CA file is the only trust anchor, so a certificate signed by an earlier CA fails even
    // though the CA names are equal.
    if (!store || !context || X509_STORE_add_cert(store.get(), ca.get()) != 1) return false;
    if (X509_STORE_CTX_init(context.get(), store.get(), cert.get(), nullptr) != 1) return false;
    // Checked as of a week from now, so a renewal comes before the expiry.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    // On day 359 this asks about day 366, past the expiry on day 365, so the set is made again.
    X509_VERIFY_PARAM_set_time(param, std::time(nullptr) + RENEW_DAYS * DAY);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    return X509_verify_cert(context.get()) == 1;
}

void make_certificates(const DemoSetup& d) {
    Key ca_key(EVP_EC_gen("P-256"));
    Key key(EVP_EC_gen("P-256"));
    check(ca_key && key, "key generation");
    Cert ca = issue(ca_key.get(), "Warvel Demo CA (local)", nullptr, nullptr);
    Cert cert = issue(key.get(), "Warvel demo party server", ca.get(), ca_key.get());
    // Three separate renames: if the run stops between them, the files no longer match,
    // certificates_usable says no, and the next run makes a full new set.
    write_secret_file(d.key, pem_of(key.get()));
    write_secret_file(d.cert, pem_of(cert.get()));
    write_secret_file(d.ca, pem_of(ca.get()));
}

std::string random_password() {
    unsigned char bytes[18];
    check(RAND_bytes(bytes, sizeof bytes) == 1, "random password");
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // 18 bytes are 144 bits: 24 letters of 6 bits each.
    for (std::size_t i = 0; i < sizeof bytes; i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes from the top:
        // bytes 1, 2, 3 give 0, 16, 8, 3, which is "AQID". With 64 letters each index is equally
        // likely.
        unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    return out;
}

// Keeps the password file and the stored account in step. The file is the source: a usable
// password there is kept, and the database is changed only when the password is new or the account
// is absent.
void prepare_account(DemoSetup& d) {
    const fs::path password_file = d.dir / "password";
    bool fresh = false;
    if (fs::exists(password_file)) {
        d.password = read_file(password_file);
        while (!d.password.empty() && (d.password.back() == '\n' || d.password.back() == '\r')) d.password.pop_back();
    }
    // Covers a missing or empty file as well as a password that is too short.
    if (d.password.size() < 12) {
        d.password = random_password();
        write_secret_file(password_file, d.password + "\n");
        fresh = true;
    }
    // SQLite creates its file with the process umask: make it 0600 first.
    if (!fs::exists(d.db)) write_secret_file(d.db, "");
    accounts::AccountStore store(d.db);
    try {
        store.find(d.login);
        // The account survived but its password file did not, so the account takes the new
        // password.
        if (fresh) store.reset_password(d.login, d.password);
    } catch (const accounts::AccountError& e) {
        // Only an absent account is handled here; other store errors stop the setup.
        if (e.code != "not_found") throw;
        // Shared, so the same login can sit in several windows at once.
        store.create(d.login, d.password, false, true);
    }
}

}  // namespace

fs::path demo_dir() { return places().data_dir / "demo-server"; }

DemoSetup prepare_demo(const fs::path& dir) {
    DemoSetup d;
    d.dir = dir;
    d.ca = dir / "ca.crt";
    d.cert = dir / "server.crt";
    d.key = dir / "server.key";
    d.db = dir / "accounts.db";
    fs::create_directories(dir);
    // Applied to an existing folder too, in case its mode was widened since the last run.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    if (!certificates_usable(d)) make_certificates(d);
    prepare_account(d);
    return d;
}

}  // namespace wvl::party
