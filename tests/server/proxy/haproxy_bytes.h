#pragma once

// What Debian's HAProxy 2.6.12 sent to a listener on loopback, as hex: a
// `check-send-proxy` health check, then clients from 127.0.0.1:40000 and
// [::1]:40001 to port 8765 that sent "hello", the first also with
// `proxy-v2-options crc32c,unique-id` (unique id "abc123").

#include <string>
#include <string_view>

namespace wvl::proxy::test_bytes {

inline std::string from_hex(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

inline const std::string SIGNATURE = "0d0a0d0a000d0a515549540a";
inline const std::string HEALTH_CHECK = SIGNATURE + "20000000";
inline const std::string IPV4 = SIGNATURE + "2111000c7f0000017f0000019c40223d";
inline const std::string IPV6 =
    SIGNATURE + "2121002400000000000000000000000000000001000000000000000000000000000000019c41223d";
inline const std::string IPV4_TLVS = SIGNATURE + "2111001c7f0000017f0000019c40223d030004c440afcf050006616263313233";
inline const std::string HELLO = "68656c6c6f";

}  // namespace wvl::proxy::test_bytes
