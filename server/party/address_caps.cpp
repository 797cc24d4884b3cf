/*
 * Gives a new connection a place in one of two counts kept per address key, and takes it back on
 * release. With a cap of 2, connections 1 and 2 are served, 3 and 4 vouched_only, and the fifth
 * refused. release needs the Admit that admit returned, or the wrong count falls.
 */
#include "server/party/address_caps.h"

#include "server/party/address_key.h"

namespace wvl::party {

AddressCaps::Admit AddressCaps::admit(const std::string& address) {
    Counts& counts = _by_address[address_key(address)];
    if (counts.served < _per_address) {
        ++counts.served;
        return Admit::served;
    }
    if (counts.vouched_only < _per_address) {
        ++counts.vouched_only;
        return Admit::vouched_only;
    }
    return Admit::refused;
}

void AddressCaps::release(const std::string& address, Admit how) {
    auto it = _by_address.find(address_key(address));
    if (it == _by_address.end() || how == Admit::refused) return;
    std::size_t& count = how == Admit::served ? it->second.served : it->second.vouched_only;
    if (count > 0) --count;
    // Dropping the emptied entry keeps the map from growing with the addresses that come and go.
    if (it->second.served == 0 && it->second.vouched_only == 0) _by_address.erase(it);
}

std::size_t AddressCaps::waiting(const std::string& address) const {
    auto it = _by_address.find(address_key(address));
    return it == _by_address.end() ? 0 : it->second.served + it->second.vouched_only;
}

}  // namespace wvl::party
