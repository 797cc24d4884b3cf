// warvel_demo_crew: the party members of the several-server demo
// (scripts/cluster-demo.sh). Four real clients sign in through the service's
// address (HAProxy spreads them over the nodes), sit in one party that the
// first creates, and beat with the figures of their profile; each comes back
// by its resume token after a lost link, as the real client does.
//
//   warvel_demo_crew --ca FILE --password-file FILE [--port PORT] [--login-prefix NAME]
//       signs in NAME1..NAME4 (default demo-crew1..4) with the password in
//       FILE to 127.0.0.1:PORT (8765), prints "party: CODE" once the party
//       exists (again if it has to be made anew) and the news each member
//       hears on standard error; SIGINT or SIGTERM ends it, each member
//       leaving the party.
//   warvel_demo_crew --demo-files
//       makes or reuses the one-node demo's certificate and password under
//       the client's data folder and prints "ca:", "cert:", "key:", "login:"
//       and "password:" lines, so the nodes serve the same certificate and
//       the client's scripts find it where they look.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/crew/crew_script.h"
#include "bench/server/bench_client.h"
#include "protocol/async_helpers.h"
#include "protocol/wire.h"
#include "server/tools/demo_setup.h"

namespace {

using namespace std::chrono;
using wvl::Json;
using wvl::use_tuple;
namespace bench = wvl::bench;
namespace crew = wvl::crew;

constexpr const char* USAGE =
    "uso: warvel_demo_crew --ca ARQUIVO --password-file ARQUIVO [--port PORTA] [--login-prefix NOME]\n"
    "     warvel_demo_crew --demo-files\n";

struct Settings {
    std::string ca;
    std::string password;
    unsigned short port = 8765;
    std::string login_prefix = "demo-crew";
};

struct Crew {
    Settings settings;
    crew::CrewSchedule schedule;
    asio::ssl::context tls{asio::ssl::context::tls_client};
    steady_clock::time_point start = steady_clock::now();
    std::string code;        // the party's invite code once it exists
    std::string request_id;  // the creator's request until then
    bool quit = false;

    crew::Millis now() const { return duration_cast<milliseconds>(steady_clock::now() - start).count(); }
};

std::string random_hex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) throw std::runtime_error("RAND_bytes");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

void note(const std::string& member, const std::string& what) {
    const std::time_t now = std::time(nullptr);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::localtime(&now));
    std::fprintf(stderr, "%s %s: %s\n", stamp, member.c_str(), what.c_str());
}

// The news a member hears, one line each, for whoever follows the log.
void note_news(const std::string& member, const Json& line) {
    const std::string type = line.value("type", "");
    if (type == "player_left" || type == "player_disconnected" || type == "player_reconnected" ||
        type == "player_lagging" || type == "player_stable")
        note(member, "hears " + type + " " + line.value("player_name", "?"));
    else if (type == "replaced" || type == "error") note(member, type + ": " + line.value("message", ""));
}

std::string heartbeat_line(std::int64_t seq, const crew::Figures::Sample& s) {
    return wvl::encode_message(Json{
        {"type", "heartbeat"},
        {"seq", seq},
        {"metrics",
         {{"rtt_ms", s.rtt_ms}, {"avg_rtt_ms", s.avg_rtt_ms}, {"jitter_ms", s.jitter_ms}, {"loss_pct", s.loss_pct}}}});
}

const std::string ROSTER_REQUEST = wvl::encode_message(Json{{"type", "roster_request"}});
const std::string LEAVE = wvl::encode_message(Json{{"type", "leave"}});

// One member for the whole run: signs in while its script wants a seat,
// beats while it wants a link, leaves when its script or the crew's end says so.
asio::awaitable<void> member(Crew& crew, std::size_t index) {
    const crew::MemberScript& script = crew.schedule.members[index];
    const bool creator = index == 0;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer wait(executor);
    auto pause = [&](milliseconds ms) -> asio::awaitable<void> {
        wait.expires_after(ms);
        co_await wait.async_wait(use_tuple);
    };
    const std::string login = crew.settings.login_prefix + std::to_string(index + 1);
    const std::string instance = random_hex(16);
    const std::string source = "127.0.0." + std::to_string(11 + index);
    std::string token;
    crew::Figures figures(static_cast<std::uint32_t>(index + 1));
    while (!crew.quit) {
        if (!crew::wants_seat(crew.schedule, script, crew.now()) || (!creator && crew.code.empty())) {
            co_await pause(milliseconds(100));
            continue;
        }
        bench::TlsStream stream(executor, crew.tls);
        if (const auto error = co_await bench::open_tls(stream, crew.settings.port, source)) {
            note(script.name, "no connection (" + error.message() + "), trying again");
            co_await pause(milliseconds(1000));
            continue;
        }
        bench::SignIn sign_in{script.name, login, crew.settings.password, {}, instance, token};
        if (crew.code.empty())
            sign_in.party = Json{
                {"action", "create"}, {"request_id", crew.request_id}, {"world", "Auroria"}, {"hunt", "Baratinha"}};
        else sign_in.party = Json{{"action", "join"}, {"code", crew.code}};
        co_await asio::async_write(stream, asio::buffer(bench::auth_line(sign_in)), use_tuple);
        asio::streambuf buffer;
        const auto answer = co_await bench::next_line(stream, buffer);
        Json ready = answer ? Json::parse(*answer, nullptr, false) : Json();
        if (!ready.is_object() || ready.value("type", "") != "ready") {
            const std::string code = ready.is_object() ? ready.value("code", "") : "";
            note(script.name, answer ? "refused: " + code + " " + (ready.is_object() ? ready.value("message", "") : "")
                                     : "no answer to the sign-in");
            if (code == "party_not_found" && creator) {
                // The party is gone (all away too long): make a new one.
                crew.code.clear();
                crew.request_id = random_hex(16);
            }
            if (code == "invalid_credentials" || code == "session_revoked") token.clear();
            co_await pause(milliseconds(2000));
            continue;
        }
        token = ready.value("resume_token", token);
        const Json party = ready.value("party", Json::object());
        if (crew.code.empty() && party.contains("code")) {
            crew.code = party["code"];
            std::printf("party: %s\n", crew.code.c_str());
            std::fflush(stdout);
        }
        note(script.name, "in party " + party.value("code", std::string("?")) + " as " + login);

        bool alive = true;
        bool reader_done = false;
        // As the real client: a server that sends nothing at all for 10 s
        // (a node frozen, its port still taking connections) is given up.
        auto last_heard = steady_clock::now();
        auto reader = [&]() -> asio::awaitable<void> {
            while (alive) {
                const auto line = co_await bench::next_line(stream, buffer);
                if (!line) break;
                last_heard = steady_clock::now();
                const Json message = Json::parse(*line, nullptr, false);
                if (message.is_object()) note_news(script.name, message);
            }
            alive = false;
            reader_done = true;
        };
        asio::co_spawn(executor, reader(), [](std::exception_ptr) {});
        std::int64_t seq = 0;
        bool leaving = false;
        for (int beat = 0; alive; ++beat) {
            const crew::Millis t = crew.now();
            if (crew.quit || !crew::wants_seat(crew.schedule, script, t)) {
                leaving = true;
                co_await asio::async_write(stream, asio::buffer(LEAVE), use_tuple);
                break;
            }
            if (steady_clock::now() - last_heard > seconds(10)) {
                note(script.name, "the server sends nothing");
                break;
            }
            if (!crew::wants_link(crew.schedule, script, t)) {
                // Silent by its script: no answers are due.
                last_heard = steady_clock::now();
            } else {
                std::string out = heartbeat_line(++seq, figures.next(crew.schedule, script, t));
                // Rosters twice a second, as the real client asks.
                if (beat % 5 == 0 || beat % 5 == 2) out += ROSTER_REQUEST;
                auto [error, n] = co_await asio::async_write(stream, asio::buffer(out), use_tuple);
                if (error) break;
            }
            co_await pause(milliseconds(200));
        }
        if (!leaving && !crew.quit) note(script.name, "link lost, signing in again");
        if (leaving && !crew.quit) note(script.name, "leaves the party for a while");
        alive = false;
        std::error_code ignored;
        stream.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        stream.next_layer().close(ignored);
        while (!reader_done) co_await pause(milliseconds(20));
        if (!crew.quit) co_await pause(milliseconds(500));
    }
}

int demo_files() {
    const auto demo = wvl::party::prepare_demo(wvl::party::demo_dir());
    std::printf("ca: %s\ncert: %s\nkey: %s\nlogin: %s\npassword: %s\n", demo.ca.string().c_str(),
                demo.cert.string().c_str(), demo.key.string().c_str(), demo.login.c_str(), demo.password.c_str());
    return 0;
}

std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) throw std::runtime_error("cannot read " + path);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 1 && args[0] == "--demo-files") return demo_files();
        Settings settings;
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            if (args[i] == "--ca" && has_value) settings.ca = args[++i];
            else if (args[i] == "--password-file" && has_value) settings.password = first_line_of(args[++i]);
            else if (args[i] == "--port" && has_value)
                settings.port = static_cast<unsigned short>(std::stoi(args[++i]));
            else if (args[i] == "--login-prefix" && has_value) settings.login_prefix = args[++i];
            else {
                std::fputs(USAGE, stderr);
                return 2;
            }
        }
        if (settings.ca.empty() || settings.password.empty()) {
            std::fputs(USAGE, stderr);
            return 2;
        }
        Crew crew;
        crew.settings = settings;
        crew.request_id = random_hex(16);
        crew.tls.load_verify_file(settings.ca);
        crew.tls.set_verify_mode(asio::ssl::verify_peer);
        asio::io_context io;
        asio::signal_set signals(io, SIGINT, SIGTERM);
        std::size_t running = crew.schedule.members.size();
        signals.async_wait([&](const std::error_code& error, int) {
            if (error) return;
            crew.quit = true;
        });
        for (std::size_t i = 0; i < crew.schedule.members.size(); ++i)
            asio::co_spawn(io, member(crew, i), [&](std::exception_ptr e) {
                if (e) {
                    try {
                        std::rethrow_exception(e);
                    } catch (const std::exception& error) {
                        std::fprintf(stderr, "crew member %zu stopped: %s\n", i, error.what());
                    }
                }
                if (--running == 0) signals.cancel();
            });
        io.run();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "warvel_demo_crew: %s\n", e.what());
        return 1;
    }
}
