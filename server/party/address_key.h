#pragma once

// The key every per-address limit counts a client under. One subscriber
// commonly holds a whole IPv6 /64 and picks addresses from it at will, so an
// IPv6 address counts by its first 64 bits ("2001:db8:0:7::/64"); an
// IPv4-mapped IPv6 address ("::ffff:192.0.2.1", how a dual-stack listener
// sees IPv4 clients) counts as the IPv4 address it holds; an IPv4 address
// counts as itself. Text that is no address is its own key.

#include <string>
#include <string_view>

namespace wvl::party {

std::string address_key(std::string_view address);

}  // namespace wvl::party
