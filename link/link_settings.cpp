/*
 * Throws for a wrong port or party request before a session opens a socket.
 */
#include "link/link_settings.h"

#include "core/validation_error.h"

namespace wvl {

void validate_link(const LinkSettings& settings) {
    if (settings.server_port != 8765) throw ValidationError("O Warvel usa somente a porta 8765.");
    party_request(settings.party.to_json());
}

}  // namespace wvl
