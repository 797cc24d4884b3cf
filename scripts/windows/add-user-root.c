/* Adds a DER certificate to the current user's root store through the
 * Windows API (CertAddEncodedCertificateToStore on CurrentUser\Root), as a
 * user or an administrator's tool would; the update hand-over check under
 * Wine uses it to trust its throw-away channel CA the Windows way.
 *   add-user-root.exe CERT.der */
#include <windows.h>
#include <stdio.h>
#include <wincrypt.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: add-user-root.exe CERT.der\n");
        return 2;
    }
    FILE* f = fopen(argv[1], "rb");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    static BYTE der[65536];
    const size_t size = fread(der, 1, sizeof der, f);
    fclose(f);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (!store) {
        fprintf(stderr, "CertOpenStore failed: %lu\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der, (DWORD)size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        fprintf(stderr, "CertAddEncodedCertificateToStore failed: %lu\n", error);
        return 1;
    }
    printf("added to CurrentUser\\Root\n");
    return 0;
}
