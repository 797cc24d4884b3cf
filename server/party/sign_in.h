#pragma once

// A client's first line as the party server reads it, before any account or
// network work: the checks that refuse a malformed `auth` with the protocol's
// code and text, kept free of sockets so they are tested and fuzzed alone.

#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "protocol/party_request.h"

namespace wvl::party {

struct SignInRequest {
    std::string player_name;  // the clean label
    PartyRequest party;
    std::string email;
    std::string password;
    std::string secret;
    std::string client_instance_id;
    std::string resume_token;  // optional: from the `ready` of an earlier password sign-in
};

// The longest first line read before sign-in; a client's `auth` fills about
// half of it at most.
inline constexpr std::size_t MAX_AUTH_LINE_BYTES = 4096;

// Throws PartyError ("bad_request", "protocol_version", "invalid_name" or
// "invalid_party") with the text the client shows.
SignInRequest read_sign_in(std::string_view line);

// The text of a member, empty when it is absent or not text.
std::string text_member(const Json& message, const char* key);

// The answer to a heartbeat: its `seq` as sent, 0 when absent.
Json pong_for(const Json& heartbeat);

// The refusal line: `error` with its code and the message a player reads.
Json error_message(const std::string& code, const std::string& message);

}  // namespace wvl::party
