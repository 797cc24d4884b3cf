#include "bench/cluster/players.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "bench/server/bench_client.h"
#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/account_store.h"

namespace wvl::bench {

using namespace std::chrono;

const char* const PLAYER_PASSWORD = "carga-123";

namespace {

constexpr int PARTIES_PER_ACCOUNT = 8;
constexpr int BAD_AVERAGE_MS = 400;  // well above the server's lag mark
constexpr int BAD_BEATS = 3;         // as many as the server needs to call a link lagging

std::string hex_id(int value) {
    char id[33];
    std::snprintf(id, sizeof id, "%032x", value);
    return id;
}

const std::string ROSTER_REQUEST = encode_message(Json{{"type", "roster_request"}});

// The generator shares the cores with the service: its lines are written
// from a fixed tail instead of a JSON document each.
std::string heartbeat_line(std::int64_t seq, bool bad) {
    auto tail_for = [](int ms) {
        std::string line = encode_message(
            Json{{"type", "heartbeat"},
                 {"seq", 0},
                 {"metrics", {{"rtt_ms", ms}, {"avg_rtt_ms", ms}, {"jitter_ms", 0}, {"loss_pct", 0.0}}}});
        return line.substr(line.find(", \"metrics\""));
    };
    static const std::string calm = tail_for(1), lagging = tail_for(BAD_AVERAGE_MS);
    return "{\"type\": \"heartbeat\", \"seq\": " + std::to_string(seq) + (bad ? lagging : calm);
}

std::int64_t seq_of(const std::string& pong) {
    const auto at = pong.find("\"seq\": ");
    if (at == std::string::npos) return -1;
    return std::strtoll(pong.c_str() + at + 7, nullptr, 10);
}

bool starts(const std::string& line, const std::string& type) {
    return line.compare(0, 10 + type.size(), "{\"type\": \"" + type) == 0 &&
           line.compare(10 + type.size(), 1, "\"") == 0;
}

// The player's index from its name "P<index>", or -1.
int index_of(const Json& name) {
    if (!name.is_string()) return -1;
    const std::string& text = name.get_ref<const std::string&>();
    if (text.size() < 2 || text[0] != 'P') return -1;
    return std::atoi(text.c_str() + 1);
}

unsigned short port_for(const Run& run, const Player& me) {
    if (run.load_via_front) return run.front_port;
    if (me.node != run.dead_node) return run.node_ports[static_cast<std::size_t>(me.node)];
    if (run.failover_via_front && run.front_port != 0) return run.front_port;
    const int nodes = static_cast<int>(run.node_ports.size());
    int next = (me.node + 1) % nodes;
    if (next == run.dead_node) next = (next + 1) % nodes;
    return run.node_ports[static_cast<std::size_t>(next)];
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
    if (players.size() > 5) out.doubled = true;
    out.full = players.size() == 5 && names.size() == 5 && online;
    return out;
}

}  // namespace

Run::Run() : tls(client_tls()) {}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    const auto at =
        std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5));
    std::nth_element(values.begin(), values.begin() + static_cast<long>(at), values.end());
    return values[at];
}

Cast::Cast(const std::filesystem::path& books, int clients, int nodes) {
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
        player.node = (party + i % 5) % nodes;
        player.party = parties[static_cast<std::size_t>(party)].get();
        player.account = accounts[static_cast<std::size_t>((party % groups) * 5 + i % 5)].get();
    }
    std::fprintf(stderr, "creating %zu accounts...\n", accounts.size());
    accounts::AccountStore store(books);
    std::vector<std::thread> makers;
    for (std::size_t t = 0; t < 2; ++t)
        makers.emplace_back([&, t] {
            for (std::size_t a = t; a < accounts.size(); a += 2)
                store.create(accounts[a]->login, PLAYER_PASSWORD, true, true);
        });
    for (auto& m : makers) m.join();
}

asio::awaitable<void> play(Run& run, Player& me) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    auto pause = [&](milliseconds ms) -> asio::awaitable<void> {
        wait.expires_after(ms);
        co_await wait.async_wait(use_tuple);
    };
    Account& account = *me.account;
    Party& party = *me.party;
    const bool creator = me.index % 5 == 0;
    while (!creator && party.code.empty()) co_await pause(milliseconds(50));
    // Where this player's lag spells fall in the cycle, spread over the players.
    const int spell = run.news_every_beats > BAD_BEATS ? (me.index * 7919) % (run.news_every_beats - BAD_BEATS) : -1;
    bool first = true;
    int links_before_kill = 0;
    while (!run.quit) {
        // A password costs the service a key derivation: one per account, a few at a time.
        bool by_password = false;
        while (account.token.empty() && !(by_password = run.password_turns.take(account)))
            co_await pause(milliseconds(20));
        auto release = [&] {
            if (by_password) run.password_turns.give_back(account);
        };
        const bool after_kill = run.dead_node >= 0;
        if (!after_kill) links_before_kill = me.links + 1;
        TlsStream stream(executor, run.tls);
        if (co_await open_tls(stream, port_for(run, me), player_address(me.index))) {
            release();
            co_await pause(milliseconds(500));
            continue;
        }
        SignIn sign_in{
            "P" + std::to_string(me.index), account.login, PLAYER_PASSWORD, {}, account.instance, account.token};
        sign_in.party =
            party.code.empty()
                ? Json{{"action", "create"}, {"request_id", hex_id(me.index)}, {"world", "Aurera"}, {"hunt", "Carga"}}
                : Json{{"action", "join"}, {"code", party.code}};
        co_await asio::async_write(stream, asio::buffer(auth_line(sign_in)), use_tuple);
        asio::streambuf buffer;
        auto answer = co_await next_line(stream, buffer);
        Json ready = answer ? Json::parse(*answer, nullptr, false) : Json();
        if (!ready.is_object() || ready.value("type", "") != "ready") {
            release();
            if (answer) {
                ++run.refused;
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
        if (party.code.empty()) party.code = ready["party"].value("code", "");
        if (first) {
            ++run.signed_in;
            if (by_password) ++run.by_password;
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
            for (int beat = 0; alive && !run.quit; ++beat) {
                const int phase = run.news_every_beats > 0 ? beat % run.news_every_beats : -1;
                const bool bad = spell >= 0 && phase >= spell && phase < spell + BAD_BEATS;
                std::string out = heartbeat_line(++seq, bad);
                if (beat % 5 == 0 || beat % 5 == 2) out += ROSTER_REQUEST;
                const auto now = Clock::now();
                pending[seq] = now;
                if (bad && phase == spell + BAD_BEATS - 1) {
                    run.lag_sent[static_cast<std::size_t>(me.index)] = now;
                    if (run.measuring) ++run.news_made;
                }
                auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
                if (error) break;
                tick.expires_after(milliseconds(200));
                co_await tick.async_wait(use_tuple);
            }
            alive = false;
            writer_done = true;
        };
        asio::co_spawn(executor, writer(), [](std::exception_ptr) {});
        while (alive && !run.quit) {
            auto line = co_await next_line(stream, buffer);
            if (!line) break;
            const auto now = Clock::now();
            if (starts(*line, "pong")) {
                auto it = pending.find(seq_of(*line));
                if (it == pending.end()) continue;
                if (run.measuring) run.pongs_ms.push_back(duration<double, std::milli>(now - it->second).count());
                pending.erase(pending.begin(), std::next(it));
                continue;
            }
            const bool killed = run.dead_node >= 0;
            if (starts(*line, "player_lagging")) {
                if (!run.measuring) continue;
                const Json news = Json::parse(*line, nullptr, false);
                const int from = news.is_object() ? index_of(news.value("player_name", Json())) : -1;
                if (from < 0 || from >= static_cast<int>(run.lag_sent.size())) continue;
                const auto sent = run.lag_sent[static_cast<std::size_t>(from)];
                if (sent == Clock::time_point() || now - sent > seconds(10)) continue;
                me.news_from.resize(5);
                if (std::exchange(me.news_from[static_cast<std::size_t>(from % 5)], sent) == sent) {
                    ++run.news_twice;
                    continue;
                }
                ++run.news_seen;
                const double ms = duration<double, std::milli>(now - sent).count();
                (run.node_of[static_cast<std::size_t>(from)] == me.node ? run.news_same_ms : run.news_cross_ms)
                    .push_back(ms);
                continue;
            }
            if (killed && starts(*line, "player_disconnected")) ++run.heard_disconnected;
            if (killed && starts(*line, "player_reconnected")) ++run.heard_reconnected;
            if (killed && starts(*line, "player_left")) ++run.heard_left;
            if (killed && starts(*line, "replaced")) ++run.replaced;
            if (!starts(*line, "roster")) continue;
            const Json roster = Json::parse(*line, nullptr, false);
            if (!roster.is_object() || roster.value("party_id", "") != party.id) continue;
            const RosterCheck seen = check_roster(roster.value("players", Json::array()));
            if (seen.doubled && !party.double_seat) {
                party.double_seat = true;
                std::fprintf(stderr, "party %d: a seat twice in %s", party.index, line->c_str());
            }
            me.last_full = seen.full;
            if (!seen.full) continue;
            if (!killed && !me.full_seen) {
                me.full_seen = true;
                ++run.full;
            } else if (after_kill && !me.back) {
                me.back = true;
                me.back_seconds = duration<double>(now - run.killed_at).count();
                ++run.back;
            }
        }
        if (!run.quit) {
            if (run.dead_node < 0) ++run.lost_links;
            else if (me.node != run.dead_node) ++run.survivor_links_lost;
        }
        alive = false;
        me.last_full = false;
        std::error_code ignored;
        stream.next_layer().close(ignored);
        // The writer uses this frame's stream: wait for it to end.
        while (!writer_done) co_await pause(milliseconds(50));
        // Players of the dead node held back past its lease: a survivor takes their seats over first.
        if (!run.quit && me.node == run.dead_node && run.return_after_ms > 0 && me.links == links_before_kill)
            co_await pause(milliseconds(run.return_after_ms));
        if (!run.quit) co_await pause(milliseconds(500));
    }
}

}  // namespace wvl::bench
