/*
 * Turns a connection's first line into a SignInRequest or a PartyError, and builds the small JSON
 * answers for heartbeats and refusals. The checks run in order, from size through JSON, type,
 * protocol version and name to party, and the first that fails decides the code the client gets.
 * Credentials are only copied here; SignIns::check() decides later whether they are right.
 */
#include "server/party/sign_in.h"

#include "core/validation_error.h"
#include "protocol/link_error.h"
#include "protocol/wire.h"
#include "server/party/party_rules.h"

namespace wvl::party {

std::string text_member(const Json& message, const char* key) {
    auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

SignInRequest read_sign_in(std::string_view line) {
    // Tested before parsing, so an oversized line costs no JSON work; exactly 4096 bytes still
    // pass.
    if (line.size() > MAX_AUTH_LINE_BYTES) throw PartyError("bad_request", "Mensagem de entrada inválida.");
    Json auth;
    try {
        auth = parse_line(line);
    } catch (const LinkError&) {
        throw PartyError("bad_request", "Mensagem de entrada inválida.");
    }
    if (text_member(auth, "type") != "auth") throw PartyError("bad_request", "Mensagem de entrada inválida.");
    auto version = auth.find("protocol_version");
    if (version == auth.end() || !version->is_number_integer() || version->get<std::int64_t>() != PROTOCOL_VERSION)
        throw PartyError("protocol_version", "Atualize o Warvel: este servidor usa o protocolo 2.");

    SignInRequest request;
    try {
        request.player_name =
            label(auth.contains("player_name") ? auth["player_name"] : Json(), "o nome do jogador", 40);
    } catch (const ValidationError& e) {
        throw PartyError("invalid_name", e.what());
    }
    try {
        // A line without `party` asks for the lobby, while one that carries the member goes to
        // party_request() as sent, even when it is null.
        request.party = party_request(auth.contains("party") ? auth["party"] : Json{{"action", "lobby"}});
    } catch (const ValidationError& e) {
        throw PartyError("invalid_party", e.what());
    }
    // A member that is absent or not text becomes an empty string instead of a refusal, since no
    // kind of sign-in needs all of these.
    request.email = text_member(auth, "email");
    request.password = text_member(auth, "password");
    request.secret = text_member(auth, "secret");
    request.client_instance_id = text_member(auth, "client_instance_id");
    request.resume_token = text_member(auth, "resume_token");
    return request;
}

Json pong_for(const Json& heartbeat) {
    Json pong = Json::object();
    pong["type"] = "pong";
    pong["seq"] = heartbeat.contains("seq") ? heartbeat["seq"] : Json(0);
    return pong;
}

Json error_message(const std::string& code, const std::string& message) {
    Json out = Json::object();
    out["type"] = "error";
    out["code"] = code;
    out["message"] = message;
    return out;
}

}  // namespace wvl::party
