#pragma once

// Throw-away Ed25519 release keys for the tests, made with OpenSSL at test
// time, and the two files a release publishes per channel.

#include <string>

#include "tests/support/test_pki.h"

namespace wvl::test {

struct ReleaseKey {
    KeyPtr key;
    std::string public_base64;  // the form of the WVL_RELEASE_PUBLIC_KEY setting

    // The "update.json.sig" content for these exact bytes: Base64 of the
    // 64-byte signature, no line end.
    std::string sign(const std::string& bytes) const;
};

ReleaseKey make_release_key();

std::string base64(const unsigned char* data, std::size_t size);

}  // namespace wvl::test
