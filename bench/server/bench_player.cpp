/*
 * Sets up a cast of simulated players and runs each as a coroutine that signs in, beats, reads and
 * reconnects until the load quits. The Cast constructor groups players in fives into parties,
 * shares accounts between parties and creates those accounts in the store before play starts. In
 * play, a player obtains a resume token or a password turn, connects, and then splits into a
 * writer task and a reading loop. Party ids, invite codes, account tokens and the Load counters
 * are shared between players without locks, so the coroutines must not run in parallel.
 */
#include "bench/server/bench_player.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/account_store.h"

namespace wvl::bench {

using namespace std::chrono;

const char* const PLAYER_PASSWORD = "carga-123";

namespace {

// Caps how many parties use the same group of five accounts, so a big load needs few key
// derivations.
constexpr int PARTIES_PER_ACCOUNT = 8;

// The buffer holds 32 digits and the terminator; 10 becomes 31 zeros and an "a".
std::string hex_id(int value) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", value);
    return id;
}

// The generator shares the cores with the server: its own lines are written
// and read without a JSON document each, so the server gets more of them.
const std::string ROSTER_REQUEST = encode_message(Json{{"type", "roster_request"}});

// Only the number changes between beats, so the rest is cut once from a really encoded line and
// reused. The cut relies on the encoder writing ", " before "metrics", and keeps whatever ends the
// encoded line.
std::string heartbeat_line(std::int64_t seq, bool lagging) {
    auto tail_for = [](int ms) {
        std::string line = encode_message(
            Json{{"type", "heartbeat"},
                 {"seq", 0},
                 {"metrics", {{"rtt_ms", ms}, {"avg_rtt_ms", ms}, {"jitter_ms", 0}, {"loss_pct", 0.0}}}});
        return line.substr(line.find(", \"metrics\""));
    };
    static const std::string calm = tail_for(1), bad = tail_for(BAD_AVERAGE_MS);
    return "{\"type\": \"heartbeat\", \"seq\": " + std::to_string(seq) + (lagging ? bad : calm);
}

// The `seq` of a pong line, or -1.
std::int64_t seq_of(const std::string& pong) {
    // The searched text is 7 characters long, hence the + 7 below. Sequences start at 1, so -1
    // matches no pending beat.
    const auto at = pong.find("\"seq\": ");
    if (at == std::string::npos) return -1;
    return std::strtoll(pong.c_str() + at + 7, nullptr, 10);
}

// A roster of the player's own party: whether all five are there and
// online, and whether any seat shows twice.
struct RosterCheck {
    bool full = false;
    bool doubled = false;
};

RosterCheck check_roster(const Json& players) {
    RosterCheck out;
    std::set<std::string> names;
    bool online = true;
    for (const auto& p : players) {
        const std::string name = p.value("name", "");
        if (!names.insert(name).second) out.doubled = true;
        online = online && p.value("online", false);
    }
    // A sixth seat counts as doubled even when all names differ.
    if (players.size() > 5) out.doubled = true;
    out.full = players.size() == 5 && names.size() == 5 && online;
    return out;
}

// Non-creators wait for the code before calling this, so only a party's first player can ask to
// create. The request id comes from its index, so a retry repeats the same id.
Json party_request(const Player& me) {
    if (!me.party->code.empty()) return Json{{"action", "join"}, {"code", me.party->code}};
    return Json{{"action", "create"}, {"request_id", hex_id(me.index)}, {"world", "Aurera"}, {"hunt", "Carga"}};
}

// A roster line of the player's link: the party's full rosters before the
// kill and after it, and seats shown twice.
void read_roster(Load& load, Player& me, const std::string& line, bool opened_after_kill) {
    Party& party = *me.party;
    const Json roster = Json::parse(line, nullptr, false);
    // Parsing does not throw here: a bad line gives a value that is not an object and is dropped,
    // as is a roster of another party.
    if (!roster.is_object() || roster.value("party_id", "") != party.id) return;
    const RosterCheck seen = check_roster(roster.value("players", Json::array()));
    if (seen.doubled && !party.double_seat) {
        party.double_seat = true;
        std::fprintf(stderr, "party %d: a seat twice in %s", party.index, line.c_str());
    }
    me.last_full = seen.full;
    if (!seen.full) return;
    // A player counts once towards `full` before the kill and once towards `back` after it. A link
    // that was opened before the kill never counts as back, even if it still receives full
    // rosters.
    if (!load.killed && !me.full_seen) {
        me.full_seen = true;
        ++load.full;
    } else if (opened_after_kill && !me.back) {
        me.back = true;
        me.back_at = Clock::now();
        ++load.back;
    }
}

}  // namespace

// Both divisions round up. 100 clients make 20 parties and (20 + 7) / 8 = 3 groups, so 15
// accounts; 12 clients make 3 parties, the last with two players.
Cast::Cast(const std::filesystem::path& books, int clients) {
    const int party_count = (clients + 4) / 5;
    const int groups = (party_count + PARTIES_PER_ACCOUNT - 1) / PARTIES_PER_ACCOUNT;
    for (int a = 0; a < groups * 5; ++a) {
        auto& account = *accounts.emplace_back(std::make_unique<Account>());
        account.login = "carga" + std::to_string(a);
        account.instance = hex_id(0x51000000 + a);
    }
    for (int p = 0; p < party_count; ++p) {
        parties.push_back(std::make_unique<Party>());
        parties.back()->index = p;
    }
    players.resize(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
        const int party = i / 5;
        auto& player = players[static_cast<std::size_t>(i)];
        player.index = i;
        player.party = parties[static_cast<std::size_t>(party)].get();
        // The seat picks the account within the group, so no two players of one party share one.
        // With 3 groups, player 47 is in party 9, seat 2, and gets account (9 % 3) * 5 + 2 = 2.
        player.account =
            accounts[static_cast<std::size_t>((party % groups) * 5) + static_cast<std::size_t>(i % 5)].get();
    }
    std::fprintf(stderr, "creating %zu accounts...\n", accounts.size());
    accounts::AccountStore store(books);
    std::vector<std::thread> makers;
    // One thread takes the even accounts and the other the odd ones; both use the same store and
    // are joined before it goes away.
    for (std::size_t t = 0; t < 2; ++t)
        makers.emplace_back([&, t] {
            for (std::size_t a = t; a < accounts.size(); a += 2)
                store.create(accounts[a]->login, PLAYER_PASSWORD, true, true);
        });
    for (auto& m : makers) m.join();
}

// The opening text is 10 characters long. Checking the closing quote too keeps "roster" from
// matching "roster_request".
bool is_type(const std::string& line, const std::string& type) {
    return line.compare(0, 10 + type.size(), "{\"type\": \"" + type) == 0 &&
           line.compare(10 + type.size(), 1, "\"") == 0;
}

// Nearest rank, without interpolation: for 10 values and p = 0.99, 8.91 rounds to index 9, the
// largest. The vector is a copy, so the caller's order survives the partial sort.
double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    const auto at =
        std::min(values.size() - 1, static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1))));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

asio::awaitable<void> play(Load& load, Player& me, PlayerHooks& hooks) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    auto pause = [&](milliseconds ms) -> asio::awaitable<void> {
        wait.expires_after(ms);
        co_await wait.async_wait(use_tuple);
    };
    Account& account = *me.account;
    Party& party = *me.party;
    const bool creator = me.index % 5 == 0;
    // Members connect once their party exists, as real players join by a code they were given.
    while (!creator && party.code.empty()) co_await pause(milliseconds(50));
    bool first = true;
    while (!load.quit) {
        // A password costs the server a key derivation: one per account, a
        // few at a time, and a queue longer than the server's bound only
        // times out.
        bool by_password = false;
        // The token is tested before a turn is asked for, so a player waiting on an account goes
        // on without a password once another has brought its token.
        while (account.token.empty() && !(by_password = load.password_turns.take(account)))
            co_await pause(milliseconds(20));
        // Must run on every way out of the sign-in, or the account's turn stays taken and the
        // others sharing it wait on.
        auto release = [&] {
            if (by_password) load.password_turns.give_back(account);
        };
        // Read before connecting, so a sign-in already under way when the kill comes counts as an
        // older link.
        const bool opened_after_kill = load.killed;
        TlsStream stream(executor, load.tls);
        if (co_await open_tls(stream, hooks.port(me), player_address(me.index))) {
            release();
            co_await pause(milliseconds(500));
            continue;
        }
        const SignIn sign_in{"P" + std::to_string(me.index),
                             account.login,
                             PLAYER_PASSWORD,
                             party_request(me),
                             account.instance,
                             account.token};
        co_await asio::async_write(stream, asio::buffer(auth_line(sign_in)), use_tuple);
        asio::streambuf buffer;
        auto answer = co_await next_line(stream, buffer);
        Json ready = answer ? Json::parse(*answer, nullptr, false) : Json();
        if (!ready.is_object() || ready.value("type", "") != "ready") {
            release();
            if (answer) {
                ++load.refused;
                std::fprintf(stderr, "player %d refused: %s", me.index, answer->c_str());
            }
            co_await pause(milliseconds(500));
            continue;
        }
        if (ready.contains("resume_token")) account.token = ready["resume_token"];
        release();
        const std::string id = ready["party"].value("id", "");
        if (!party.id.empty() && id != party.id) {
            party.lost = true;
            std::fprintf(stderr, "player %d: in party %s instead of its own %s\n", me.index, id.c_str(),
                         party.id.c_str());
        }
        if (party.id.empty()) party.id = id;
        // Setting the code lets the party's waiting members connect.
        if (party.code.empty()) party.code = ready["party"].value("code", "");
        if (first) {
            ++load.signed_in;
            if (by_password) ++load.by_password;
        }
        first = false;
        ++me.links;

        // One writer task (heartbeats and rosters on one schedule); this task reads.
        std::map<std::int64_t, Clock::time_point> pending;
        bool alive = true;
        bool writer_done = false;
        auto writer = [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(executor);
            std::int64_t seq = 0;
            // Spread the players over the interval instead of beating in lockstep.
            tick.expires_after(milliseconds(me.index % 200));
            co_await tick.async_wait(use_tuple);
            for (int beat = 0; alive && !load.quit; ++beat) {
                const auto now = Clock::now();
                std::string out = heartbeat_line(++seq, hooks.lagging(me, beat, now));
                if (beat % 5 == 0 || beat % 5 == 2) out += ROSTER_REQUEST;
                // Recorded before the write, so the pong cannot arrive ahead of its entry.
                pending[seq] = now;
                auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
                if (error) break;
                tick.expires_after(milliseconds(200));
                co_await tick.async_wait(use_tuple);
            }
            alive = false;
            writer_done = true;
        };
        asio::co_spawn(executor, writer(), [](const std::exception_ptr&) {});
        while (alive && !load.quit) {
            auto line = co_await next_line(stream, buffer);
            if (!line) break;
            const auto now = Clock::now();
            if (is_type(*line, "pong")) {
                auto it = pending.find(seq_of(*line));
                if (it == pending.end()) continue;
                if (load.measuring) load.pongs_ms.push_back(duration<double, std::milli>(now - it->second).count());
                // Drops older beats as well: a pong for 7 also clears an unanswered 5 and 6, which
                // keeps the map small.
                pending.erase(pending.begin(), std::next(it));
            } else if (is_type(*line, "roster")) {
                read_roster(load, me, *line, opened_after_kill);
            } else {
                hooks.heard(me, *line, now);
            }
        }
        milliseconds held_back{};
        if (!load.quit) {
            if (!load.killed) ++load.lost_links;
            held_back = hooks.link_lost(me, opened_after_kill);
        }
        alive = false;
        me.last_full = false;
        std::error_code ignored;
        // Closing makes a write still in progress fail, so the writer can finish.
        stream.next_layer().close(ignored);
        // The writer uses this frame's stream: wait for it to end.
        while (!writer_done) co_await pause(milliseconds(50));
        if (!load.quit && held_back > milliseconds(0)) co_await pause(held_back);
        if (!load.quit) co_await pause(milliseconds(500));
    }
}

}  // namespace wvl::bench
