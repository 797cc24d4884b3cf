#pragma once

// Connections not signed in yet, counted per client address. Up to the cap
// an address's connections are served as usual; a second allowance of the
// same size takes only connections that prove themselves with their first
// line (a resume token, or a login known at that address), so players behind
// a carrier-grade NAT still get in while strangers there fill the cap.
// Beyond both a connection is closed at accept. Addresses count by their
// address_key (an IPv6 address by its /64).

#include <cstddef>
#include <string>
#include <unordered_map>

namespace wvl::party {

class AddressCaps {
public:
    enum class Admit { served, vouched_only, refused };

    explicit AddressCaps(std::size_t per_address) : _per_address(per_address) {}

    // Counts a new connection from `address` unless it is refused.
    Admit admit(const std::string& address);
    // The connection signed in or closed: it no longer counts.
    void release(const std::string& address, Admit how);

    std::size_t waiting(const std::string& address) const;
    std::size_t addresses() const { return _by_address.size(); }  // address keys

private:
    struct Counts {
        std::size_t served = 0;
        std::size_t vouched_only = 0;
    };
    std::size_t _per_address;
    std::unordered_map<std::string, Counts> _by_address;
};

}  // namespace wvl::party
