/*
 * Places sessions in parties, takes them out again and keeps the maps that tie the two together. A
 * request comes in through enter(), which finds or makes the party and hands it to seat(), where
 * names, capacity, older connections and the journal are dealt with. _parties owns each party;
 * _by_code, _by_request and _seats hold only its id and are followed with at(), so they must not
 * name a party that is gone. Refusals are thrown as PartyError, notices go to the sink. No lock is
 * taken, so calls must not overlap.
 */
#include "server/party/party_rules.h"

#include "server/party/party_rules_state.h"

#include "core/number_text.h"
#include "server/party/fast_lines.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace wvl::party {

namespace refusals {
PartyError party_not_found() { return PartyError("party_not_found", "Nenhuma PT encontrada com esse código."); }
PartyError name_in_use() { return PartyError("name_in_use", "Já existe um jogador com esse nome nesta PT."); }
// The text spells out the capacity, so it has to change together with PARTY_CAPACITY.
PartyError room_full() { return PartyError("room_full", "A PT já está completa (5 de 5)."); }
PartyError parties_busy() {
    return PartyError("parties_busy", "O servidor não pode criar PTs agora. Tente de novo em alguns minutos.");
}
PartyError party_rate_limited() {
    return PartyError("party_rate_limited", "Muitos pedidos de PT em pouco tempo. Aguarde um minuto.");
}
}  // namespace refusals

Json seat_replaced_message() {
    return Json{{"type", "replaced"}, {"message", "Sessão substituída por uma conexão mais nova."}};
}

Json account_replaced_message() {
    return Json{{"type", "replaced"}, {"message", "Sua conta entrou em outro computador."}};
}

// The clock, sink and random source are called without a check, so none of them may be empty.
PartyRules::PartyRules(PartySettings settings, Clock clock, Sink sink, Random random)
    : _settings(settings), _clock(std::move(clock)), _sink(std::move(sink)), _random(std::move(random)) {}

// Defined here because the header only declares Party, and destroying the unique_ptr values needs
// the full type.
PartyRules::~PartyRules() = default;

std::size_t PartyRules::party_count() const { return _parties.size(); }

std::vector<SessionId> PartyRules::sessions_in(const std::string& party_id) const {
    std::vector<SessionId> out;
    auto it = _parties.find(party_id);
    if (it == _parties.end()) return out;
    for (const auto& m : it->second->members)
        if (m.session) out.push_back(*m.session);
    return out;
}

std::optional<PartyDetails> PartyRules::enter(SessionId session, const Identity& who, const PartyRequest& request) {
    // The old seat is let go before the request is looked at: a refusal below leaves the session
    // in no party, while its member stays listed in the old one.
    if (_seats.count(session)) detach(session);
    if (request.action == "join") {
        Party* party = find_by_code(request.code);
        bool returning = party && std::any_of(party->members.begin(), party->members.end(),
                                              [&](const Member& m) { return m.key == who.key; });
        // Counted before the unknown code is refused, so wrong codes use up the allowance too. A
        // member coming back to its own seat is not counted.
        if (!returning) count_request(who.key);
        if (!party) throw refusals::party_not_found();
        seat(session, *party, who);
        return party->details;
    }
    if (request.action == "create") {
        const std::string key = who.key + "/" + request.request_id;
        // Looked up ahead of the rate limit and the party cap, so a repeat is neither counted nor
        // refused as busy. seat() may still refuse it, for instance when the creator has left and
        // the party has filled up since.
        if (auto it = _by_request.find(key); it != _by_request.end()) {
            // The same request again (a reconnect): the party it made, never a second one.
            Party& party = *_parties.at(it->second);
            seat(session, party, who);
            return party.details;
        }
        count_request(who.key);
        if (_parties.size() >= _settings.max_parties) throw refusals::parties_busy();
        Party& party = create_party(who, request);
        seat(session, party, who);
        return party.details;
    }
    return std::nullopt;
}

// A sliding window per identity. With the defaults, ten requests made from 0 ms on block an
// eleventh at 59999 ms; at 60000 ms the first has aged out and it passes. A refused request is not
// recorded, so retrying does not lengthen the wait.
void PartyRules::count_request(const std::string& key) {
    const Millis now = _clock();
    auto& times = _requests[key];
    std::erase_if(times, [&](Millis t) { return now - t >= _settings.party_window_ms; });
    if (static_cast<int>(times.size()) >= _settings.party_requests) throw refusals::party_rate_limited();
    times.push_back(now);
}

PartyRules::Party* PartyRules::find_by_code(const std::string& code) {
    auto it = _by_code.find(code);
    return it == _by_code.end() ? nullptr : _parties.at(it->second).get();
}

// The new party has no members and is not yet in the journal; the seat() call that follows does
// both. The returned reference survives a rehash of _parties because the map holds pointers.
PartyRules::Party& PartyRules::create_party(const Identity& who, const PartyRequest& request) {
    auto party = std::make_unique<Party>();
    do party->details.id = random_hex32();
    while (_parties.count(party->details.id));
    party->details.code = random_code();
    party->details.world = request.world;
    party->details.hunt = request.hunt;
    party->creator_key = who.key;
    party->request_id = request.request_id;
    party->request_key = who.key + "/" + request.request_id;
    const std::string id = party->details.id;
    _by_code[party->details.code] = id;
    _by_request[party->request_key] = id;
    return *(_parties[id] = std::move(party));
}

// Both refusals are thrown before the party or _seats is changed, so a refused player leaves no
// trace in the party.
void PartyRules::seat(SessionId session, Party& party, const Identity& who) {
    const Millis now = _clock();
    // A seat belongs to the identity that took it, under whatever name it
    // comes back with; a name held by any other member, online or not, is
    // never handed over.
    Member* member = nullptr;
    for (auto& m : party.members)
        if (m.key == who.key) member = &m;
    for (const auto& m : party.members)
        if (&m != member && m.name == who.player_name) throw refusals::name_in_use();
    bool returning = false;
    // Only what a restart would keep is written: a member taking its own seat
    // again under the same name (a reconnect, or a client repeating its
    // create) while the party is in use changes nothing that lasts.
    bool lasting = !member || member->name != who.player_name || party.empty_since.has_value();
    if (member) {
        // With its entry in _seats gone, a later leave() or detach() from the older session finds
        // nothing and cannot undo the new attachment.
        if (member->session && *member->session != session) {
            // The same player from a newer connection: the older one gives way.
            _seats.erase(*member->session);
            _sink(*member->session, seat_replaced_message());
        }
        // A new name shows in the next roster; only a return from offline is news.
        member->name = who.player_name;
        returning = !member->online;
    } else {
        if (party.members.size() >= static_cast<std::size_t>(PARTY_CAPACITY)) throw refusals::room_full();
        // The values follow the order of Member's fields. push_back may move the members, so
        // pointers taken earlier are no longer valid and `member` is set afresh.
        party.members.push_back(Member{who.player_name, who.key, {}, true, now, now, 0, {}, {}});
        member = &party.members.back();
    }
    member->session = session;
    member->last_heard = now;
    if (returning) come_back(party, *member, now);
    // Cleared after `lasting` has read it and before journal() runs, so the saved party no longer
    // counts as empty.
    party.empty_since.reset();
    _seats[session] = party.details.id;
    if (lasting || returning) journal(party);
    if (_seat_watch) _seat_watch(session, party.details);
}

void PartyRules::leave(SessionId session) {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return;
    Party& party = *_parties.at(seat->second);
    _seats.erase(seat);
    auto it =
        std::find_if(party.members.begin(), party.members.end(), [&](const Member& m) { return m.session == session; });
    if (it == party.members.end()) return;
    // Copied because the erase below destroys the member while the notice still needs its name.
    std::string name = it->name;
    party.members.erase(it);
    tell_others(party, nullptr, Json{{"type", "player_left"}, {"party_id", party.details.id}, {"player_name", name}});
    // A party whose last member left is saved without seats, not removed here.
    journal(party);
}

// Only the link to the session is cut: nobody is told, nothing is journaled, and `online` stays as
// it was.
void PartyRules::detach(SessionId session) {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return;
    Party& party = *_parties.at(seat->second);
    _seats.erase(seat);
    if (Member* member = party.by_session(session)) member->session.reset();
}

// `id` is read again after the party is destroyed, so it must not refer to a string inside the
// party. _seats is not touched, so no session may still be attached.
void PartyRules::remove_party(const std::string& id) {
    auto it = _parties.find(id);
    if (it == _parties.end()) return;
    _by_code.erase(it->second->details.code);
    _by_request.erase(it->second->request_key);
    _parties.erase(it);
    if (_journal) _journal->remove(id);
}

// `about` is matched by address and must point into party.members; null leaves nobody out.
void PartyRules::tell_others(const Party& party, const Member* about, const Json& message) {
    if (_news_watch) _news_watch(party.details, message);
    for (const auto& m : party.members)
        if (&m != about && m.session) _sink(*m.session, message);
}

std::string PartyRules::random_hex32() {
    unsigned char bytes[16];
    _random(bytes, sizeof bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7", and 16 bytes make 32 characters.
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string invite_code(std::string_view random_bytes) {
    std::string code;
    // The low five bits pick the letter: 7, 39 and 71 all give index 7. Each index is reached by 8
    // of the 256 byte values.
    for (char b : random_bytes) code += CODE_ALPHABET[static_cast<unsigned char>(b) & 31];
    return code;
}

// Draws until the code is not in use. Eight letters give 2^40 codes, so a second draw is rare. A
// removed party's code can be drawn again.
std::string PartyRules::random_code() {
    for (;;) {
        unsigned char bytes[8];
        _random(bytes, sizeof bytes);
        std::string code = invite_code(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
        if (!_by_code.count(code)) return code;
    }
}

}  // namespace wvl::party
