// The party server's handling of client lines, without sockets: up to eight
// sessions send arbitrary sign-in lines and messages, connections drop and
// time passes. Every message the server sends is one wire line, a party never
// seats more than five, and a roster only ever names clean player labels.
//
// Each input line is one step: its first byte picks the session (low three
// bits) and the step (next three bits); the rest is the line the client sent.
// A join for "ZZZZ-ZZZZ" asks for the newest party, so joins are reachable.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "protocol/link_error.h"
#include "protocol/wire.h"
#include "server/party/party_rules.h"
#include "server/party/sign_in.h"

namespace {

using wvl::Json;
using namespace wvl::party;

void check_line(const Json& message) {
    FUZZ_CHECK(message.is_object());
    FUZZ_CHECK(message.contains("type") && message["type"].is_string());
    const std::string line = wvl::encode_message(message);
    FUZZ_CHECK(line.find('\n') == line.size() - 1);
    FUZZ_CHECK(line.size() <= wvl::MAX_LINE_BYTES);
    (void)wvl::parse_line(std::string_view(line).substr(0, line.size() - 1));
}

void check_roster(const Json& roster) {
    if (roster.is_null()) return;
    check_line(roster);
    FUZZ_CHECK(wvl::is_hex32(roster["party_id"].get<std::string>()));
    const Json& players = roster["players"];
    FUZZ_CHECK(players.is_array() && players.size() <= static_cast<std::size_t>(wvl::PARTY_CAPACITY));
    FUZZ_CHECK(roster["room_count"] == players.size());
    for (const Json& player : players) {
        const std::string name = player["name"].get<std::string>();
        FUZZ_CHECK(wvl::label(Json(name), "o nome do jogador", 40) == name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Millis now = 1'000'000;
    std::uint64_t counter = 0;
    auto random = [&counter](unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((++counter * 2654435761u) >> 13);
    };
    PartyRules rules(
        PartySettings{}, [&now] { return now; }, [](SessionId, const Json& m) { check_line(m); }, random);
    std::set<SessionId> signed_in;
    std::string newest_code;

    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (std::string_view line : wvl::fuzz::split(bytes, '\n')) {
        if (line.empty()) continue;
        const auto head = static_cast<unsigned char>(line[0]);
        const SessionId session = head & 7;
        const std::string_view rest = line.substr(1);
        switch ((head >> 3) & 7) {
            case 0: {  // the first line of a new connection
                if (signed_in.count(session)) break;
                try {
                    SignInRequest request = read_sign_in(rest);
                    if (request.party.action == "join" && request.party.code == "ZZZZZZZZ" && !newest_code.empty())
                        request.party = wvl::PartyRequest::join(newest_code);
                    const Identity who{"account:" + std::to_string(session % 6), request.player_name};
                    const auto party = rules.enter(session, who, request.party);
                    signed_in.insert(session);
                    if (party) {
                        FUZZ_CHECK(wvl::invite_code(Json(party->code)) == party->code);
                        FUZZ_CHECK(party->capacity == wvl::PARTY_CAPACITY);
                        const auto seated = rules.sessions_in(party->id);
                        FUZZ_CHECK(seated.size() <= static_cast<std::size_t>(wvl::PARTY_CAPACITY));
                        if (request.party.action == "create") newest_code = party->code;
                    }
                } catch (const PartyError& e) {
                    FUZZ_CHECK(!e.code.empty());
                }
                break;
            }
            case 1:
            case 2: {  // a message after sign-in
                if (!signed_in.count(session)) break;
                Json message;
                try {
                    message = wvl::parse_line(rest);
                } catch (const wvl::LinkError&) {
                    break;  // the server closes such a connection
                }
                const std::string type = text_member(message, "type");
                if (type == "heartbeat") {
                    check_line(pong_for(message));
                    rules.heartbeat(session, message.contains("metrics") ? message["metrics"] : Json());
                } else if (type == "roster_request") {
                    check_roster(rules.roster(session));
                } else if (type == "leave") {
                    rules.leave(session);
                }
                break;
            }
            case 3:  // the connection drops
                rules.detach(session);
                signed_in.erase(session);
                break;
            default:  // time passes
                now += static_cast<Millis>(rest.size()) * 250;
                rules.tick();
                break;
        }
        FUZZ_CHECK(rules.attached_sessions() <= signed_in.size());
    }
    return 0;
}
