/*
 * Reduces labels and invite codes to one canonical spelling and builds the request and party
 * records from them. party_request and party_details read JSON members and pass the text through
 * label, invite_code or is_hex32, so a record is returned only when its parts hold up. In between,
 * text is handled as UTF-32, which makes limits count code points rather than bytes, and it goes
 * back out as UTF-8. The to_json methods write the records out without validating again.
 */
#include "protocol/party_request.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace wvl {

namespace {

const char kCodeMessage[] = "Informe o código de oito caracteres da PT.";

bool is_space(UChar32 c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Catches characters with no visible form of their own or no agreed meaning, such as U+200D, the
// zero-width joiner, which would make two labels look alike yet differ.
bool is_other_category(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED: return true;
        default: return false;
    }
}

std::u32string to_utf32(const icu::UnicodeString& text) {
    std::u32string out;
    out.reserve(static_cast<size_t>(text.length()));
    // moveIndex32 steps over a whole surrogate pair, so a character outside the basic plane
    // becomes one element and counts once against a limit.
    for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) out += static_cast<char32_t>(text.char32At(i));
    return out;
}

std::string to_utf8(const std::u32string& text) {
    std::string out;
    icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()), static_cast<int32_t>(text.size()))
        .toUTF8String(out);
    return out;
}

std::u32string trim(const std::u32string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(static_cast<UChar32>(text[begin]))) ++begin;
    while (end > begin && is_space(static_cast<UChar32>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

size_t code_points(std::string_view utf8) {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "é" takes two bytes but
    // counts as one.
    return static_cast<size_t>(
        std::count_if(utf8.begin(), utf8.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

bool is_hex32(std::string_view text) {
    return text.size() == 32 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The length limit applies to the cleaned text, not to what was typed: "  Ab \t c " is trimmed and
// collapsed to "Ab c", which counts as 4. The name goes into the error message, article included.
std::string label(const Json& value, std::string_view name, int maximum) {
    if (!value.is_string()) throw ValidationError("Informe " + std::string(name) + ".");
    // Normalising costs time in proportion to the raw text: text that could
    // never come down to `maximum` characters is refused before it.
    if (value.get_ref<const std::string&>().size() > static_cast<std::size_t>(maximum) * LABEL_RAW_BYTES_PER_CHARACTER)
        throw ValidationError("Informe " + std::string(name) + " com até " + std::to_string(maximum) + " caracteres.");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString normal =
        nfkc->normalize(icu::UnicodeString::fromUTF8(value.get_ref<const std::string&>()), status);
    if (U_FAILURE(status)) throw ValidationError("Informe " + std::string(name) + ".");

    // Trim, then collapse every run of whitespace into one space.
    std::u32string text = trim(to_utf32(normal)), result;
    bool in_space = false;
    for (char32_t c : text) {
        if (is_space(static_cast<UChar32>(c))) {
            in_space = true;
            continue;
        }
        // A space is written only when another character follows the run, so a run of any length
        // gives one space.
        if (in_space) result += U' ';
        in_space = false;
        result += c;
    }
    // Tabs and line breaks have already become spaces here, so the category test only meets
    // control characters that are not white space.
    bool bad = result.empty() || result.size() > static_cast<size_t>(maximum) ||
               std::any_of(result.begin(), result.end(),
                           [](char32_t c) { return is_other_category(static_cast<UChar32>(c)); });
    if (bad)
        throw ValidationError("Informe " + std::string(name) + " com até " + std::to_string(maximum) + " caracteres.");
    return to_utf8(result);
}

// Accepts the ways people type a code: " abcd-2345 " becomes "ABCD2345". The cap of 24 code points
// leaves room for separators and bounds the work done on the text before the exact length is
// checked.
std::string invite_code(const Json& value) {
    if (!value.is_string() || code_points(value.get_ref<const std::string&>()) > 24)
        throw ValidationError(kCodeMessage);
    icu::UnicodeString trimmed = icu::UnicodeString::fromUTF8(value.get_ref<const std::string&>());
    std::u32string stripped = trim(to_utf32(trimmed));
    icu::UnicodeString upper = icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(stripped.data()),
                                                             static_cast<int32_t>(stripped.size()));
    upper.toUpper(icu::Locale::getRoot());  // full mapping: "ß" becomes "SS"
    std::u32string code;
    for (char32_t c : to_utf32(upper))
        if (c != U'-' && c != U' ') code += c;
    if (code.size() != 8) throw ValidationError(kCodeMessage);
    std::string out;
    for (char32_t c : code) {
        // The range test must come before the cast: U+0141 cut down to a char would be 0x41, an
        // "A", and pass as a valid letter.
        if (c > 0x7F || CODE_ALPHABET.find(static_cast<char>(c)) == std::string_view::npos)
            throw ValidationError(kCodeMessage);
        out += static_cast<char>(c);
    }
    return out;
}

std::string display_code(const Json& value) {
    std::string code = invite_code(value);
    // invite_code returns exactly eight ASCII characters, so cutting after four bytes cannot split
    // a character: "ABCD2345" becomes "ABCD-2345".
    return code.substr(0, 4) + "-" + code.substr(4);
}

// A missing or unknown action falls through to the last throw. Members that do not belong to the
// chosen action are neither checked nor kept.
PartyRequest party_request(const Json& value) {
    if (!value.is_object()) throw ValidationError("Escolha criar uma PT ou entrar com um código.");
    auto action = value.find("action");
    if (action != value.end() && *action == "lobby") return PartyRequest::lobby();
    // An absent code is passed on as null, which invite_code refuses like any other value that is
    // not a string.
    if (action != value.end() && *action == "join") return PartyRequest::join(invite_code(value.value("code", Json())));
    if (action != value.end() && *action == "create") {
        auto id = value.find("request_id");
        if (id == value.end() || !id->is_string() || !is_hex32(id->get_ref<const std::string&>()))
            throw ValidationError("Crie uma nova solicitação de PT.");
        std::string world = label(value.value("world", Json()), "o mundo", 40);
        std::string hunt = label(value.value("hunt", Json()), "a hunt", 60);
        return PartyRequest::create(id->get<std::string>(), std::move(world), std::move(hunt));
    }
    throw ValidationError("Ação de PT inválida.");
}

PartyDetails party_details(const Json& value) {
    const char* invalid = "O servidor não informou uma PT válida.";
    if (!value.is_object()) throw ValidationError(invalid);
    std::string id;
    // An id that is not a string is judged by its JSON text, and a missing one stays empty;
    // is_hex32 then decides for both.
    if (auto it = value.find("id"); it != value.end()) id = it->is_string() ? it->get<std::string>() : it->dump();
    if (!is_hex32(id)) throw ValidationError(invalid);
    PartyDetails details;
    details.id = id;
    details.code = invite_code(value.value("code", Json()));
    details.world = label(value.value("world", Json()), "o mundo", 40);
    details.hunt = label(value.value("hunt", Json()), "a hunt", 60);
    // The capacity is this client's constant; a value in the message is not read.
    details.capacity = PARTY_CAPACITY;
    return details;
}

// Writes only the members of the current action, so a lobby request consists of the action alone.
Json PartyRequest::to_json() const {
    Json out = Json::object();
    out["action"] = action;
    if (action == "join") {
        out["code"] = code;
    } else if (action == "create") {
        out["request_id"] = request_id;
        out["world"] = world;
        out["hunt"] = hunt;
    }
    return out;
}

Json PartyDetails::to_json() const {
    return Json{{"id", id}, {"code", code}, {"world", world}, {"hunt", hunt}, {"capacity", capacity}};
}

}  // namespace wvl
