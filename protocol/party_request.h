#pragma once

// Party rules shared with the party server: every validator takes a value as
// it comes out of JSON and returns a canonical record or throws a
// ValidationError carrying the Portuguese message the user sees.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json_writer.h"
#include "core/validation_error.h"

namespace wvl {

inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr int PARTY_CAPACITY = 5;
inline constexpr int EMPTY_PARTY_SECONDS = 1800;
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

struct PartyRequest {
    std::string action = "lobby";  // "lobby", "join" or "create"
    std::string code;              // join: canonical invite code
    std::string request_id;        // create: 32 lower-case hex digits
    std::string world;             // create
    std::string hunt;              // create

    static PartyRequest lobby() { return {}; }
    static PartyRequest join(std::string code) { return {"join", std::move(code), {}, {}, {}}; }
    static PartyRequest create(std::string request_id, std::string world, std::string hunt) {
        return {"create", {}, std::move(request_id), std::move(world), std::move(hunt)};
    }

    // Members in wire order for the request's action.
    Json to_json() const;
    bool operator==(const PartyRequest&) const = default;
};

struct PartyDetails {
    std::string id;
    std::string code;
    std::string world;
    std::string hunt;
    int capacity = PARTY_CAPACITY;

    Json to_json() const;
    bool operator==(const PartyDetails&) const = default;
};

// Raw bytes a label may have per character of its limit: four code points
// of up to four bytes each (combining marks and white space that fold away).
inline constexpr std::size_t LABEL_RAW_BYTES_PER_CHARACTER = 16;

// NFKC, trimmed, white space runs made one space; at most `maximum` code
// points. Raw text over maximum * LABEL_RAW_BYTES_PER_CHARACTER bytes is
// refused without normalising. Throws ValidationError.
std::string label(const Json& value, std::string_view name, int maximum);
std::string invite_code(const Json& value);
std::string display_code(const Json& value);
PartyRequest party_request(const Json& value);
PartyDetails party_details(const Json& value);

// True for exactly 32 characters from 0-9 and a-f.
bool is_hex32(std::string_view text);

}  // namespace wvl
