/*
 * Keeps the parties in memory: who holds a seat, who is online or lagging, and what the others are
 * told. enter takes a join or create request and seats the session, heartbeat feeds a member's
 * figures, and tick, which has to be called regularly, applies the timeouts. `_seats` leads from a
 * session to its party, and `_by_code` and `_by_request` lead to a party's id; these must change
 * together with `_parties`, since lookups use at() and expect the party to exist. Messages leave
 * through `_sink`, lasting changes through the journal.
 */
#include "server/party/party_rules.h"

#include "core/number_text.h"
#include "server/party/fast_lines.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace wvl::party {

namespace {

constexpr double MAX_FIGURE_MS = 600000.0;

// Not finite, negative or zero gives 0. The cap is applied before rounding, so a huge value cannot
// overflow the integer: 12.5 gives 13, 700000 gives 600000.
std::int64_t whole_ms(double value) {
    if (!std::isfinite(value) || value <= 0) return 0;
    return static_cast<std::int64_t>(std::llround(std::min(value, MAX_FIGURE_MS)));
}

// A member of the metrics as a number; anything else reads 0.
double number_or_zero(const Json& metrics, const char* key) {
    auto it = metrics.find(key);
    return it == metrics.end() || !it->is_number() ? 0.0 : it->get<double>();
}

}  // namespace

MemberFigures figures_from(double rtt_ms, double avg_rtt_ms, double jitter_ms, double loss_pct) {
    MemberFigures figures;
    figures.rtt_ms = whole_ms(rtt_ms);
    figures.avg_rtt_ms = whole_ms(avg_rtt_ms);
    figures.jitter_ms = whole_ms(jitter_ms);
    // Capped at 100 and kept to one decimal: 3.14159 becomes 31.4159, then 31, then 3.1. Not a
    // number or below zero leaves the default.
    if (std::isfinite(loss_pct) && loss_pct > 0) figures.loss_pct = std::round(std::min(loss_pct, 100.0) * 10.0) / 10.0;
    return figures;
}

MemberFigures read_figures(const Json& metrics) {
    if (!metrics.is_object()) return MemberFigures{};
    return figures_from(number_or_zero(metrics, "rtt_ms"), number_or_zero(metrics, "avg_rtt_ms"),
                        number_or_zero(metrics, "jitter_ms"), number_or_zero(metrics, "loss_pct"));
}

// `session` and `online` move separately: a dropped connection clears the session at once but
// leaves the member online until the timeout, and a silent connection can go offline with its
// session still set. Both seat and restore fill this struct by position, so a field put in the
// middle shifts their values.
struct PartyRules::Member {
    std::string name;
    std::string key;  // identity that holds the seat
    std::optional<SessionId> session;
    bool online = true;
    bool lagging = false;
    Millis last_heard = 0;
    Millis online_since = 0;
    Millis offline_since = 0;
    MemberFigures figures;
    int bad_run = 0;   // heartbeats in a row over the alert marks
    int calm_run = 0;  // heartbeats in a row under the calm marks
    std::optional<Millis> lag_changed_at;
    // Offline since the server started and not announced as gone: a return
    // within the restart's quiet time is news to nobody.
    bool unannounced = false;
};

struct PartyRules::Party {
    PartyDetails details;
    std::string creator_key;
    std::string request_id;
    std::string request_key;      // identity + request id that made it
    std::vector<Member> members;  // in order of arrival: the roster's order
    // Set by tick or restore while no session is attached; the party's grace before removal counts
    // from here.
    std::optional<Millis> empty_since;

    Member* by_session(SessionId session) {
        for (auto& m : members)
            if (m.session == session) return &m;
        return nullptr;
    }
    bool attached() const {
        return std::any_of(members.begin(), members.end(), [](const Member& m) { return m.session.has_value(); });
    }
};

PartyRules::PartyRules(PartySettings settings, Clock clock, Sink sink, Random random)
    : _settings(settings), _clock(std::move(clock)), _sink(std::move(sink)), _random(std::move(random)) {}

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

// Seats the session and returns its party, or nothing when the request is neither join nor create.
// The session's earlier seat is released first, so it stays released even when the request then
// fails with a PartyError.
std::optional<PartyDetails> PartyRules::enter(SessionId session, const Identity& who, const PartyRequest& request) {
    if (_seats.count(session)) detach(session);
    if (request.action == "join") {
        Party* party = find_by_code(request.code);
        bool returning = party && std::any_of(party->members.begin(), party->members.end(),
                                              [&](const Member& m) { return m.key == who.key; });
        // A member going back to its own seat is not counted. A wrong code is, because the count
        // comes before the not-found error.
        if (!returning) count_request(who.key);
        if (!party) throw PartyError("party_not_found", "Nenhuma PT encontrada com esse código.");
        seat(session, *party, who);
        return party->details;
    }
    if (request.action == "create") {
        // The identity is part of the key, so two players using the same request id get separate
        // parties.
        const std::string key = who.key + "/" + request.request_id;
        if (auto it = _by_request.find(key); it != _by_request.end()) {
            // The same request again (a reconnect): the party it made, never a second one.
            Party& party = *_parties.at(it->second);
            seat(session, party, who);
            return party.details;
        }
        count_request(who.key);
        if (_parties.size() >= _settings.max_parties)
            throw PartyError("parties_busy", "O servidor não pode criar PTs agora. Tente de novo em alguns minutos.");
        Party& party = create_party(who, request);
        seat(session, party, who);
        return party.details;
    }
    return std::nullopt;
}

// Sliding window per identity. With a limit of 3 in 60000 ms and requests at 0, 10000 and 20000,
// one at 59999 is refused and one at 60000 passes, as the first has then dropped out. A refused
// request is not added, so refusals do not prolong the wait.
void PartyRules::count_request(const std::string& key) {
    const Millis now = _clock();
    auto& times = _requests[key];
    std::erase_if(times, [&](Millis t) { return now - t >= _settings.party_window_ms; });
    if (static_cast<int>(times.size()) >= _settings.party_requests)
        throw PartyError("party_rate_limited", "Muitos pedidos de PT em pouco tempo. Aguarde um minuto.");
    times.push_back(now);
}

PartyRules::Party* PartyRules::find_by_code(const std::string& code) {
    auto it = _by_code.find(code);
    return it == _by_code.end() ? nullptr : _parties.at(it->second).get();
}

// Registers the party under its id, code and request key but leaves it without members and
// unsaved; the seat call that follows adds the creator and, since a new member is a lasting
// change, writes it to the journal.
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

// Gives the identity its old seat back or adds a new one. Both refusals are thrown before anything
// in the party changes.
void PartyRules::seat(SessionId session, Party& party, const Identity& who) {
    const Millis now = _clock();
    // A seat belongs to the identity that took it, under whatever name it
    // comes back with; a name held by any other member, online or not, is
    // never handed over.
    Member* member = nullptr;
    for (auto& m : party.members)
        if (m.key == who.key) member = &m;
    for (const auto& m : party.members)
        if (&m != member && m.name == who.player_name)
            throw PartyError("name_in_use", "Já existe um jogador com esse nome nesta PT.");
    bool returning = false;
    // Only what a restart would keep is written: a member taking its own seat
    // again under the same name (a reconnect, or a client repeating its
    // create) while the party is in use changes nothing that lasts.
    bool lasting = !member || member->name != who.player_name || party.empty_since.has_value();
    if (member) {
        if (member->session && *member->session != session) {
            // The same player from a newer connection: the older one gives way.
            _seats.erase(*member->session);
            // The old session is out of `_seats` by now, so its own leave or detach later finds
            // nothing and cannot free the seat the newer connection has taken.
            _sink(*member->session,
                  Json{{"type", "replaced"}, {"message", "Sessão substituída por uma conexão mais nova."}});
        }
        // A new name shows in the next roster; only a return from offline is news.
        member->name = who.player_name;
        returning = !member->online;
    } else {
        if (party.members.size() >= static_cast<std::size_t>(PARTY_CAPACITY))
            throw PartyError("room_full", "A PT já está completa (5 de 5).");
        party.members.push_back(Member{who.player_name, who.key, {}, true, false, now, now, 0, {}, 0, 0, {}});
        // Taken after push_back, which may move the members and leave older pointers dangling.
        member = &party.members.back();
    }
    member->session = session;
    member->last_heard = now;
    if (returning) come_back(party, *member, now);
    party.empty_since.reset();
    _seats[session] = party.details.id;
    if (lasting || returning) journal(party);
    if (_seat_watch) _seat_watch(session, party.details);
}

bool PartyRules::heartbeat(SessionId session, const Json& metrics) { return heartbeat(session, read_figures(metrics)); }

// Returns false when the session holds no seat. Nothing is journaled here, even for a return from
// offline.
bool PartyRules::heartbeat(SessionId session, const MemberFigures& figures) {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return false;
    Party& party = *_parties.at(seat->second);
    Member* member = party.by_session(session);
    if (!member) return false;
    const Millis now = _clock();
    member->last_heard = now;
    member->figures = figures;
    // Resets both runs first, so the heartbeat that brings a member back is the first one counted.
    if (!member->online) come_back(party, *member, now);
    const auto& f = member->figures;
    // Either figure is enough for bad, both are needed for calm. With marks of 200 and 120 ms,
    // say, an average of 150 with little loss is neither and sets both runs to 0, so a state
    // changes only on an unbroken run.
    bool bad = f.avg_rtt_ms >= _settings.lag_avg_rtt_ms || f.loss_pct >= _settings.lag_loss_pct;
    bool calm = f.avg_rtt_ms < _settings.calm_avg_rtt_ms && f.loss_pct < _settings.calm_loss_pct;
    member->bad_run = bad ? member->bad_run + 1 : 0;
    member->calm_run = calm ? member->calm_run + 1 : 0;
    settle_lag(party, *member, now);
    return true;
}

void PartyRules::come_back(const Party& party, Member& member, Millis now) {
    member.online = true;
    member.online_since = now;
    member.bad_run = member.calm_run = 0;
    // The others were not told this member had gone, so its return is not told either; the flag is
    // used up.
    if (std::exchange(member.unannounced, false)) return;
    tell_others(party, &member,
                Json{{"type", "player_reconnected"}, {"party_id", party.details.id}, {"player_name", member.name}});
}

void PartyRules::announce_missing(Millis now) {
    // The restart's quiet time is over: whoever has not come back is gone,
    // as if their heartbeats had stopped when the server did.
    _quiet_until.reset();
    for (auto& [id, party] : _parties) {
        for (auto& m : party->members) {
            if (!std::exchange(m.unannounced, false) || m.online) continue;
            // Restored seats count as last heard at the restore, so elapsed_ms runs from there.
            tell_others(*party, &m,
                        Json{{"type", "player_disconnected"},
                             {"party_id", id},
                             {"player_name", m.name},
                             {"elapsed_ms", now - m.last_heard}});
        }
    }
}

// Runs from tick as well as heartbeat, so a change held back by the spacing goes out once that is
// over, without waiting for another heartbeat. The runs keep counting meanwhile. A member's first
// change has no earlier one and is not held back.
void PartyRules::settle_lag(const Party& party, Member& member, Millis now) {
    // However the figures swing, the party hears of a change at most once per
    // spacing; a change held back goes out later only if the figures still call for it.
    if (member.lag_changed_at && now - *member.lag_changed_at < _settings.lag_change_spacing_ms) return;
    const char* type = nullptr;
    if (!member.lagging && member.bad_run >= _settings.lag_samples) type = "player_lagging";
    else if (member.lagging && member.calm_run >= _settings.stable_samples) type = "player_stable";
    if (!type) return;
    member.lagging = !member.lagging;
    member.lag_changed_at = now;
    tell_others(party, &member,
                Json{{"type", type},
                     {"party_id", party.details.id},
                     {"player_name", member.name},
                     {"rtt_ms", member.figures.avg_rtt_ms}});
}

Json PartyRules::entry(const Member& m, Millis now) const {
    Json e = Json::object();
    e["name"] = m.name;
    e["online"] = m.online;
    e["lagging"] = m.lagging;
    e["rtt_ms"] = m.figures.rtt_ms;
    e["last_seen_ms"] = std::max<Millis>(0, now - m.last_heard);
    // Whole seconds, so 5999 ms reads 5; offline members show 0.
    e["uptime_seconds"] = m.online ? std::max<Millis>(0, now - m.online_since) / 1000 : 0;
    e["avg_rtt_ms"] = m.figures.avg_rtt_ms;
    e["jitter_ms"] = m.figures.jitter_ms;
    e["loss_pct"] = m.figures.loss_pct;
    return e;
}

Json PartyRules::roster(SessionId session) const {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return nullptr;
    const Party& party = *_parties.at(seat->second);
    const Millis now = _clock();
    Json players = Json::array();
    for (const auto& m : party.members) players.push_back(entry(m, now));
    Json message = Json::object();
    message["type"] = "roster";
    message["party_id"] = party.details.id;
    message["players"] = std::move(players);
    message["room_count"] = party.members.size();
    return message;
}

// Writes the text of roster straight into `out` without building a Json. Keys, order and spacing
// must stay in step with roster and entry, so a field added there has to be added here. False
// leaves `out` untouched; otherwise the line is added after what it already holds and ends with a
// newline.
bool PartyRules::append_roster_line(SessionId session, std::string& out) const {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return false;
    const Party& party = *_parties.at(seat->second);
    const Millis now = _clock();
    // Member by member as entry() and the wire writer lay them out.
    out += R"({"type": "roster", "party_id": )";
    append_json_string(out, party.details.id);
    out += R"(, "players": [)";
    bool first = true;
    for (const auto& m : party.members) {
        out += first ? R"({"name": )" : R"(, {"name": )";
        first = false;
        append_json_string(out, m.name);
        out += m.online ? R"(, "online": true)" : R"(, "online": false)";
        out += m.lagging ? R"(, "lagging": true)" : R"(, "lagging": false)";
        out += R"(, "rtt_ms": )";
        append_integer(out, m.figures.rtt_ms);
        out += R"(, "last_seen_ms": )";
        append_integer(out, std::max<Millis>(0, now - m.last_heard));
        out += R"(, "uptime_seconds": )";
        append_integer(out, m.online ? std::max<Millis>(0, now - m.online_since) / 1000 : 0);
        out += R"(, "avg_rtt_ms": )";
        append_integer(out, m.figures.avg_rtt_ms);
        out += R"(, "jitter_ms": )";
        append_integer(out, m.figures.jitter_ms);
        out += R"(, "loss_pct": )";
        out += one_decimal_text(m.figures.loss_pct);
        out += '}';
    }
    out += R"(], "room_count": )";
    append_integer(out, static_cast<std::int64_t>(party.members.size()));
    out += "}\n";
    return true;
}

// Gives the seat up for good, unlike detach. The party stays even without members, and tick
// removes it after its grace.
void PartyRules::leave(SessionId session) {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return;
    Party& party = *_parties.at(seat->second);
    _seats.erase(seat);
    auto it =
        std::find_if(party.members.begin(), party.members.end(), [&](const Member& m) { return m.session == session; });
    if (it == party.members.end()) return;
    std::string name = it->name;
    party.members.erase(it);
    tell_others(party, nullptr, Json{{"type", "player_left"}, {"party_id", party.details.id}, {"player_name", name}});
    journal(party);
}

// Frees the session but keeps the seat. The member stays online until tick's timeout, so a quick
// reconnect is no news to the others.
void PartyRules::detach(SessionId session) {
    auto seat = _seats.find(session);
    if (seat == _seats.end()) return;
    Party& party = *_parties.at(seat->second);
    _seats.erase(seat);
    if (Member* member = party.by_session(session)) member->session.reset();
}

// Order matters within a party: members that fell silent go offline first, then long-offline seats
// are given up, then the party's own emptiness is judged. A member going offline is not saved;
// dropped seats and a party turning empty are.
void PartyRules::tick() {
    const Millis now = _clock();
    if (_quiet_until && now >= *_quiet_until) announce_missing(now);
    std::vector<std::string> expired;
    for (auto& [id, party_ptr] : _parties) {
        Party& party = *party_ptr;
        for (auto& m : party.members) {
            // Going offline leaves a session in place, so the next heartbeat on it brings the
            // member back.
            if (m.online && now - m.last_heard >= _settings.timeout_ms) {
                m.online = false;
                m.lagging = false;
                m.offline_since = now;
                tell_others(party, &m,
                            Json{{"type", "player_disconnected"},
                                 {"party_id", id},
                                 {"player_name", m.name},
                                 {"elapsed_ms", now - m.last_heard}});
            } else if (m.online) {
                settle_lag(party, m, now);
            }
        }
        // A seat left empty for long is given up, as if the member had left.
        bool changed = false;
        for (auto it = party.members.begin(); it != party.members.end();) {
            if (!it->online && !it->session && now - it->offline_since >= _settings.offline_member_ms) {
                std::string name = it->name;
                it = party.members.erase(it);
                changed = true;
                tell_others(party, nullptr, Json{{"type", "player_left"}, {"party_id", id}, {"player_name", name}});
            } else {
                ++it;
            }
        }
        if (party.attached()) {
            party.empty_since.reset();
        } else if (!party.empty_since) {
            // Saved too, so that a party which waits out its grace while the
            // server is down is recognised as expired at the next start.
            party.empty_since = now;
            changed = true;
        } else if (now - *party.empty_since >= _settings.empty_party_ms) {
            // Collected and removed after the loop, as erasing here would break the iteration. The
            // journal call is skipped because the saved row is about to go.
            expired.push_back(id);
            continue;
        }
        if (changed) journal(party);
    }
    for (const auto& id : expired) remove_party(id);
    for (auto it = _requests.begin(); it != _requests.end();) {
        std::erase_if(it->second, [&](Millis t) { return now - t >= _settings.party_window_ms; });
        it = it->second.empty() ? _requests.erase(it) : std::next(it);
    }
}

// Leaves `_seats` alone, so it may be called only for a party with no session attached, as tick
// does. `id` is used after the erase and must not refer into the party itself.
void PartyRules::remove_party(const std::string& id) {
    auto it = _parties.find(id);
    if (it == _parties.end()) return;
    _by_code.erase(it->second->details.code);
    _by_request.erase(it->second->request_key);
    _parties.erase(it);
    if (_journal) _journal->remove(id);
}

// Comes before restore, which needs the wall clock to age saved parties and the journal to delete
// expired ones. The journal is held by pointer and must outlive its use here.
void PartyRules::keep_in(PartyJournal& journal, WallClock wall) {
    _journal = &journal;
    _wall = std::move(wall);
}

void PartyRules::journal(const Party& party) {
    if (!_journal) return;
    const Millis now = _clock();
    const std::int64_t wall = _wall();
    // Turns a time on `_clock` into wall seconds. With wall 1000000 and now 50000, a time of 20000
    // is 30 s ago and is saved as 999970.
    auto seconds_ago = [&](Millis at) { return wall - std::max<Millis>(0, now - at) / 1000; };
    SavedParty saved{party.details, party.creator_key, party.request_id, {}, std::nullopt};
    for (const auto& m : party.members) saved.seats.push_back(SavedSeat{m.key, m.name, seconds_ago(m.last_heard)});
    if (party.empty_since) saved.empty_since = seconds_ago(*party.empty_since);
    _journal->save(saved);
}

void PartyRules::restore(const std::vector<SavedParty>& saved) {
    const Millis now = _clock();
    const std::int64_t wall = _wall ? _wall() : 0;
    for (const auto& s : saved) {
        if (_parties.count(s.details.id) || _by_code.count(s.details.code)) continue;
        // A party somebody was attached to when the process ended counts as
        // empty from now; one that was already empty keeps its own count.
        Millis empty_since = now;
        // Back from wall seconds: with wall 1000 and a saved 400 the party has been empty for 600
        // s, so 600000 ms come off now. A wall clock that was set back behind the saved time
        // counts as 0 s.
        if (s.empty_since) empty_since = now - std::max<std::int64_t>(0, wall - *s.empty_since) * 1000;
        if (now - empty_since >= _settings.empty_party_ms) {
            if (_journal) _journal->remove(s.details.id);
            continue;
        }
        auto party = std::make_unique<Party>();
        party->details = s.details;
        party->details.capacity = PARTY_CAPACITY;
        party->creator_key = s.creator_key;
        party->request_id = s.request_id;
        party->request_key = s.creator_key + "/" + s.request_id;
        party->empty_since = empty_since;
        for (const auto& seat : s.seats) {
            if (party->members.size() >= static_cast<std::size_t>(PARTY_CAPACITY)) break;
            // Offline and seen last now: the seat is kept for the usual grace.
            party->members.push_back(
                Member{seat.player_name, seat.key, {}, false, false, now, now, now, {}, 0, 0, {}, true});
        }
        _by_code[s.details.code] = s.details.id;
        if (!s.request_id.empty()) _by_request[party->request_key] = s.details.id;
        _parties[s.details.id] = std::move(party);
    }
    if (!_parties.empty()) _quiet_until = now + _settings.restart_quiet_ms;
}

// `about` is left out by address, so it has to point into `party.members`; nullptr leaves nobody
// out. The news watch hears a message once, even if no member is attached.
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
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string PartyRules::random_code() {
    for (;;) {
        // Eight bytes make eight letters; 0xE5 & 31 is 5, the sixth letter of the alphabet.
        unsigned char bytes[8];
        _random(bytes, sizeof bytes);
        std::string code;
        // 32 letters: five bits of each byte pick one without bias.
        for (unsigned char b : bytes) code += CODE_ALPHABET[b & 31];
        if (!_by_code.count(code)) return code;
    }
}

}  // namespace wvl::party
