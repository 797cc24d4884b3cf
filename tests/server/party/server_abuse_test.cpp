// The real party server over TLS against hostile clients: connection floods,
// a sign-in queue full of strangers, strangers' failed passwords and
// oversized sign-in text, each beside real players who must not notice.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "server/sqlite.h"
#include "tests/server/party/bare_socket.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How one raw sign-in ended: the answer's type or error code, "closed"
// without an answer, or "silent".
std::string outcome(RawClient& raw, std::chrono::milliseconds limit) {
    Json answer = raw.read(limit);
    if (answer.is_null()) return raw.wait_closed(100ms) ? "closed" : "silent";
    return answer.value("type", "") == "error" ? answer.value("code", "") : answer.value("type", "");
}

// Signs in once from `source` and leaves, so the login is known there.
std::string sign_in_and_leave(int port, const char* name, const std::string& login, const std::string& password,
                              const std::string& source = "127.0.0.1") {
    RawClient client(port, source);
    if (!client.connect()) return "closed";
    client.send(RawClient::auth(name, login, password, LOBBY));
    return outcome(client, 10s);
}

// Polls until `done` holds or 20 s pass; whether it holds.
template <class Done>
bool wait_until(Done done) {
    for (auto until = Clock::now() + 20s; !done() && Clock::now() < until;) std::this_thread::sleep_for(5ms);
    return done();
}

std::size_t count_logged(const std::vector<std::string>& lines, const std::string& fragment) {
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

using ServerAbuseTest = ServerFixture;

// Connections that never sign in are capped per address and in total; over
// a cap they are closed at once, and the log counts them in one line per
// report instead of one per connection. A signed-in party never notices.
TEST_F(ServerAbuseTest, ConnectionsOverTheCapsAreClosedAtOnceAndCountedPerReport) {
    // Two served, and two more that only known players may use.
    _options.waiting_per_address = 2;
    _options.max_connections = 8;
    // Long enough for both refusals to fall in the first report.
    _options.cap_report = 8000ms;
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, CREATE);
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("party_ready"));

    std::vector<std::unique_ptr<BareSocket>> kept;
    for (int i = 0; i < 4; ++i) kept.push_back(std::make_unique<BareSocket>(port(), "127.0.0.3"));
    for (auto& c : kept) EXPECT_FALSE(c->closed_within(200ms)) << "under the cap, a connection waits for its TLS";

    struct Case {
        const char* source;
        bool closed;
    };
    // Ana and four from .3 are open: the fifth from .3 is over both of its
    // address's allowances; three from .4 reach the total of eight; one more
    // from .5 is over the total.
    for (const Case& c : {Case{"127.0.0.3", true}, Case{"127.0.0.4", false}, Case{"127.0.0.4", false},
                          Case{"127.0.0.4", false}, Case{"127.0.0.5", true}}) {
        kept.push_back(std::make_unique<BareSocket>(port(), c.source));
        EXPECT_EQ(kept.back()->closed_within(c.closed ? 2000ms : 200ms), c.closed) << c.source;
    }
    ASSERT_TRUE(
        logged("closed at once since the last report: 1 over 2 (and 2 for known players) connections not signed in "
               "from one address, "
               "1 over 8 connections in all, 0 sign-ins with the queue full",
               15s));
    const auto lines = server_log();
    EXPECT_EQ(count_logged(lines, "accepted from 127.0.0.3"), 4u);
    EXPECT_EQ(count_logged(lines, "accepted from 127.0.0.5"), 0u);
    EXPECT_EQ(_server->stats().over_cap.load(), 2u);

    // The kept ones leave; a new connection from .3 is welcome again.
    kept.clear();
    for (auto until = Clock::now() + 10s; _server->stats().open_connections > 1 && Clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    BareSocket again(port(), "127.0.0.3");
    EXPECT_FALSE(again.closed_within(300ms));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "connection", "Conectando..."), 1u);
    EXPECT_EQ(EventLog::matching(ana.events.all(), "server_down"), 0u);
}

// Connections that signed in, still open or since closed, never count
// against their address's cap on connections not yet signed in: a household
// behind one address and a player who comes back again and again get in,
// while strangers from that address still meet the cap.
TEST_F(ServerAbuseTest, SignedInConnectionsNeverCountAgainstTheirAddressCap) {
    _options.waiting_per_address = 2;
    start_server();
    // Ana's client reconnects three times (by its resume token) and stays.
    std::vector<std::unique_ptr<ClientRun>> household;
    household.push_back(std::make_unique<ClientRun>(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby()));
    ClientRun& ana = *household.back();
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    for (std::size_t i = 2; i <= 4; ++i) {
        ana.change_party(PartyRequest::lobby());
        ASSERT_TRUE(ana.events.wait_for("connection", i, "Conectado")) << "return " << i;
    }
    // Two more of the household sign in beside her.
    household.push_back(std::make_unique<ClientRun>(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, PartyRequest::lobby()));
    household.push_back(
        std::make_unique<ClientRun>(port(), "Caio", SHARED_LOGIN, SHARED_PASSWORD, PartyRequest::lobby()));
    for (std::size_t i = 1; i < household.size(); ++i) {
        household[i]->start();
        ASSERT_TRUE(household[i]->events.wait_for("connection", 1, "Conectado"));
    }

    std::vector<std::unique_ptr<BareSocket>> strangers;
    for (int i = 0; i < 5; ++i) strangers.push_back(std::make_unique<BareSocket>(port(), "127.0.0.1"));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(strangers[i]->closed_within(300ms)) << i;
    EXPECT_TRUE(strangers[4]->closed_within(2000ms)) << "the cap still holds for connections not signed in";
    EXPECT_EQ(_server->stats().over_cap.load(), 1u);
}

// Strangers fill an address's cap (a carrier-grade NAT, or an attacker
// there): a login known at that address and a resume token still get in on
// the first try; another stranger's sign-in is closed for a retry.
TEST_F(ServerAbuseTest, AFullAddressCapStillLetsKnownPlayersAndTokensIn) {
    _options.waiting_per_address = 2;
    start_server();
    const std::string nat = "127.0.0.6";
    ASSERT_EQ(sign_in_and_leave(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, nat), "ready");
    std::string token;
    {
        RawClient elsewhere(port(), "127.0.0.7");
        ASSERT_TRUE(elsewhere.connect());
        elsewhere.send(RawClient::auth("Caio", SHARED_LOGIN, SHARED_PASSWORD, LOBBY));
        Json ready = elsewhere.read();
        ASSERT_EQ(ready.value("type", ""), "ready");
        token = ready.value("resume_token", "");
        ASSERT_FALSE(token.empty());
    }
    std::vector<std::unique_ptr<BareSocket>> strangers;
    for (int i = 0; i < 2; ++i) strangers.push_back(std::make_unique<BareSocket>(port(), nat));
    for (auto& s : strangers) EXPECT_FALSE(s->closed_within(200ms));

    RawClient stranger(port(), nat);
    ASSERT_TRUE(stranger.connect());
    stranger.send(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY));
    EXPECT_EQ(outcome(stranger, 10s), "closed");

    RawClient bia(port(), nat);
    ASSERT_TRUE(bia.connect());
    bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, LOBBY));
    EXPECT_EQ(outcome(bia, 10s), "ready");

    RawClient caio(port(), nat);
    ASSERT_TRUE(caio.connect());
    Json by_token = RawClient::auth("Caio", SHARED_LOGIN, "", LOBBY);
    by_token["resume_token"] = token;
    caio.send(by_token);
    EXPECT_EQ(outcome(caio, 10s), "ready");
    EXPECT_TRUE(logged("by resume token"));
    EXPECT_EQ(_server->stats().over_cap.load(), 1u);
}

// A known player let in beyond a full address cap whose connection ends
// without signing in (a wrong password here) gives back the known players'
// allowance it took and no stranger's place: the strangers' cap stays full.
TEST_F(ServerAbuseTest, AConnectionOnTheKnownAllowanceFreesThatAllowanceWhenItEnds) {
    _options.waiting_per_address = 2;
    start_server();
    const std::string nat = "127.0.0.6";
    ASSERT_EQ(sign_in_and_leave(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, nat), "ready");
    const auto& stats = _server->stats();
    auto open_are = [&](std::uint64_t count) { return wait_until([&] { return stats.open_connections == count; }); };
    ASSERT_TRUE(open_are(0));
    std::vector<std::unique_ptr<BareSocket>> held;
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<BareSocket>(port(), nat));
    ASSERT_TRUE(open_are(2));
    {
        RawClient bia(port(), nat);
        ASSERT_TRUE(bia.connect());
        bia.send(RawClient::auth("Bia", BIA_LOGIN, "senha-errada-1", LOBBY));
        EXPECT_EQ(outcome(bia, 10s), "invalid_credentials");
    }
    ASSERT_TRUE(open_are(2));
    // The strangers' places are still taken: a stranger comes in only on the
    // known players' allowance, and is closed there.
    RawClient ana(port(), nat);
    ASSERT_TRUE(ana.connect());
    ana.send(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY));
    EXPECT_EQ(outcome(ana, 10s), "closed");
    ASSERT_TRUE(open_are(2));
    // That allowance is whole again: two more are let in, a third is not.
    for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<BareSocket>(port(), nat));
    EXPECT_TRUE(open_are(4)) << stats.open_connections << " open";
    BareSocket third(port(), nat);
    EXPECT_TRUE(third.closed_within(5s));
    EXPECT_FALSE(held.back()->closed_within(200ms));
}

// A queue full of strangers' sign-ins: the ones that cannot start within
// the bound are closed without an answer (never a wrong password), a login
// that signed in from its address before goes ahead of them, and the
// client's own network thread takes the close as a link error and comes
// back by itself until it is served. Another connection to the database
// holds its write lock for a moment, as an operator's command would, so
// that nothing leaves the queue while Ana and Bia arrive.
TEST_F(ServerAbuseTest, AFullSignInQueueClosesStrangersForARetryAndServesKnownLoginsFirst) {
    // Every step below waits for the server's own counts, never for the
    // clock, so a slow or busy machine changes only how long it takes.
    _options.auth_workers = 1;
    _options.sign_in_wait = 8000ms;
    start_server();
    ASSERT_EQ(sign_in_and_leave(port(), "Bia", BIA_LOGIN, BIA_PASSWORD), "ready");
    const auto& stats = _server->stats();
    auto queued_or_turned_away = [&] { return stats.sign_ins_waiting + stats.sign_ins_busy; };
    auto wait_for_count = [&](std::uint64_t count) {
        return wait_until([&] { return queued_or_turned_away() >= count; }) && queued_or_turned_away() == count;
    };

    // While the account database is locked the first stranger's derivation
    // cannot finish, so no sign-in leaves the queue but by its time limit.
    auto writer = std::make_unique<sqlite::Database>(_store->path());
    writer->exec("BEGIN IMMEDIATE");

    // More than an 8 s queue holds for any derivation slower than 0.2 s; the
    // server starts from 0.5 s. The lock must end inside the store's 5 s
    // wait, which these few connections leave far behind.
    constexpr int STRANGERS = 40;
    std::mutex mutex;
    std::vector<std::string> answers;
    std::vector<std::thread> strangers;
    for (int i = 0; i < STRANGERS; ++i) {
        strangers.emplace_back([&, i] {
            RawClient raw(port(), "127.0.0." + std::to_string(10 + i));
            if (!raw.connect()) return;
            raw.send(
                RawClient::auth("Zed", "estranho" + std::to_string(i) + "@example.com", "senha-qualquer-1", LOBBY));
            std::string result = outcome(raw, 40s);
            std::lock_guard lock(mutex);
            answers.push_back(result);
        });
    }
    // All but the one whose derivation holds the only worker are queued or
    // turned away.
    ASSERT_TRUE(wait_for_count(STRANGERS - 1));
    EXPECT_GT(stats.sign_ins_busy.load(), 0u);

    // Ana is a stranger to the queue; Bia has signed in from here before.
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    ana.start();
    ASSERT_TRUE(wait_for_count(STRANGERS));
    RawClient bia(port());
    ASSERT_TRUE(bia.connect());
    bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, LOBBY));
    ASSERT_TRUE(wait_for_count(STRANGERS + 1));
    writer->exec("COMMIT");
    writer.reset();

    EXPECT_EQ(outcome(bia, 20s), "ready");
    for (auto& t : strangers) t.join();
    ASSERT_TRUE(
        ana.events.wait_until([](const auto& records) { return EventLog::matching(records, "party_ready") > 0; }, 60s));

    int closed = 0;
    for (const auto& result : answers) {
        EXPECT_TRUE(result == "invalid_credentials" || result == "closed") << result;
        if (result == "closed") ++closed;
    }
    // The server's log keeps the order it served them in (the clients' own
    // clocks race each other under load): the strangers refused between
    // Bia's first sign-in, which made her known here, and her second.
    int bia_sign_ins = 0, checked_before_bia = 0;
    for (const auto& line : server_log()) {
        if (line.find("signed in as bia") != std::string::npos && ++bia_sign_ins == 2) break;
        if (bia_sign_ins == 1 && line.find("refused: invalid_credentials") != std::string::npos) ++checked_before_bia;
    }
    EXPECT_EQ(bia_sign_ins, 2);
    EXPECT_EQ(answers.size(), static_cast<std::size_t>(STRANGERS));
    EXPECT_GT(closed, 0) << "some strangers could not start within the bound";
    // Only the derivation already running when she came went before her.
    EXPECT_LE(checked_before_bia, 1) << "strangers queued before Bia were checked before her";
    EXPECT_GE(stats.sign_ins_busy.load(), static_cast<std::uint64_t>(closed));
    EXPECT_EQ(stats.sign_ins_waiting.load(), 0u);
    EXPECT_TRUE(logged("sign-in queue full: closed for a retry"));
    // Ana was turned away at least once, as a link error she retried, and
    // never shown a refusal or the sign-in form.
    EXPECT_EQ(EventLog::matching(ana.events.all(), "account_error"), 0u);
    const auto records = ana.events.all();
    EXPECT_TRUE(std::any_of(records.begin(), records.end(), [](const auto& r) {
        return r.type() == "connection" && r.fields().value("text", "").starts_with("Servidor indisponível");
    }));
}

// One account holder at addresses she is known at runs 64 sign-ins with her
// right password at once: she keeps one account's share of the queue and no
// more however she spells her login, so a stranger from elsewhere signs in
// on the first try, with no more of hers before than against her exact login.
struct FloodCase {
    const char* name;
    std::vector<std::string> spellings;  // of Bia's login, taken in turn
    std::vector<std::string> sources;    // addresses she is known at, taken in turn
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class AccountFloodTest : public ServerFixture, public testing::WithParamInterface<FloodCase> {};

TEST_P(AccountFloodTest, OneAccountsFloodOfRightPasswordsLeavesOthersTheirTurn) {
    const FloodCase& c = GetParam();
    _options.auth_workers = 1;
    _options.sign_in_wait = 8000ms;
    start_server();
    for (const auto& source : c.sources)
        ASSERT_EQ(sign_in_and_leave(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, source), "ready") << source;
    const auto& stats = _server->stats();
    // Nothing leaves the queue while the database is locked (see above).
    auto writer = std::make_unique<sqlite::Database>(_store->path());
    writer->exec("BEGIN IMMEDIATE");

    constexpr int FLOOD = 64;
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < FLOOD; ++i) {
        flood.push_back(std::make_unique<RawClient>(port(), c.sources[i % c.sources.size()]));
        ASSERT_TRUE(flood.back()->connect());
        flood.back()->send(RawClient::auth("Bia", c.spellings[i % c.spellings.size()], BIA_PASSWORD, LOBBY));
    }
    // One runs, one waits; the rest are over her share.
    ASSERT_TRUE(wait_until([&] { return stats.sign_ins_busy >= FLOOD - 2u && stats.sign_ins_waiting == 1u; }))
        << stats.sign_ins_busy << " busy, " << stats.sign_ins_waiting << " waiting";

    RawClient ana(port(), "127.0.0.5");
    ASSERT_TRUE(ana.connect());
    ana.send(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY));
    ASSERT_TRUE(wait_until([&] { return stats.sign_ins_waiting == 2u; }));
    writer->exec("COMMIT");
    writer.reset();
    EXPECT_EQ(outcome(ana, 20s), "ready");
    EXPECT_EQ(stats.sign_ins_busy.load(), FLOOD - 2u);
    // The order the server served them in: only the one running and the one
    // waiting when Ana came went before her.
    std::size_t bias = 0;
    bool ana_in = false;
    for (const auto& line : server_log()) {
        if (line.find("signed in as " + std::string(ANA_LOGIN)) != std::string::npos) {
            ana_in = true;
            break;
        }
        if (line.find("signed in as bia ") != std::string::npos) ++bias;
    }
    EXPECT_TRUE(ana_in);
    EXPECT_LE(bias, c.sources.size() + 2) << "sign-ins of Bia's served before Ana's";
}

INSTANTIATE_TEST_SUITE_P(Table, AccountFloodTest,
                         testing::Values(FloodCase{"exact_login", {BIA_LOGIN}, {"127.0.0.1"}},
                                         FloodCase{"case_and_space_variants_from_two_addresses",
                                                   {"BIA", " bia", "Bia ", "bIa", "\tbia", BIA_LOGIN},
                                                   {"127.0.0.1", "127.0.0.2"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Strangers' failures (twenty wrong passwords for a login from elsewhere,
// forty failures at a shared address) never refuse an account at an address
// it signed in from; the brute-force limits still hold for everyone else.
struct LockoutCase {
    const char* name;
    bool flood_login_from_elsewhere;  // else: the home address's failures are full
    const char* stranger_login;       // signs in with the right password from `stranger_source`
    const char* stranger_password;
    const char* stranger_source;
};

class LockoutTest : public ServerFixture, public ::testing::WithParamInterface<LockoutCase> {};

TEST_P(LockoutTest, TheOwnerAtHomeSignsInAndStrangersAreStillLimited) {
    const LockoutCase& c = GetParam();
    start_server();
    ASSERT_EQ(sign_in_and_leave(port(), "Bia", BIA_LOGIN, BIA_PASSWORD), "ready");
    if (c.flood_login_from_elsewhere) {
        for (int i = 0; i < accounts::RateLimits::per_login; ++i) {
            RawClient attacker(port(), "127.0.0.2");
            ASSERT_TRUE(attacker.connect());
            attacker.send(RawClient::auth("Bia", BIA_LOGIN, "senha-chutada-1", LOBBY));
            EXPECT_EQ(outcome(attacker, 10s), "invalid_credentials");
        }
    } else {
        // What forty failed guesses from the shared address leave behind.
        sqlite::Database db(_store->path());
        db.prepare("INSERT OR REPLACE INTO login_attempts VALUES ('ip:127.0.0.1', ?, ?)")
            .bind(1, static_cast<std::int64_t>(std::time(nullptr)))
            .bind(2, std::int64_t{accounts::RateLimits::per_peer})
            .run();
    }

    ClientRun bia(port(), "Bia", BIA_LOGIN, BIA_PASSWORD, CREATE);
    bia.start();
    ASSERT_TRUE(bia.events.wait_for("party_ready"));
    EXPECT_EQ(EventLog::matching(bia.events.all(), "account_error"), 0u);

    RawClient stranger(port(), c.stranger_source);
    ASSERT_TRUE(stranger.connect());
    stranger.send(RawClient::auth("Zed", c.stranger_login, c.stranger_password, LOBBY));
    EXPECT_EQ(outcome(stranger, 10s), "rate_limited");
}

INSTANTIATE_TEST_SUITE_P(Table, LockoutTest,
                         ::testing::Values(
                             // The attacker holds the right password now: the login's bucket still
                             // refuses it from an address the account never used.
                             LockoutCase{"login_flooded_from_elsewhere", true, BIA_LOGIN, BIA_PASSWORD, "127.0.0.2"},
                             // An account that never signed in at the shared address is refused there.
                             LockoutCase{"shared_address_flooded", false, ANA_LOGIN, ANA_PASSWORD, "127.0.0.1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Sign-in text is refused by its raw size before any normalisation: the
// whole line has a small cap, and a name or a party's label longer than its
// limit could ever come down to is refused even when it would normalise to
// a valid one (white space runs collapse to one space).
struct OversizeCase {
    const char* name;
    Json auth_change;
    std::string expected;  // the answer's code, "ready" or "closed"
};

class OversizeTest : public ServerFixture, public ::testing::WithParamInterface<OversizeCase> {};

TEST_P(OversizeTest, RefusedByRawSize) {
    start_server();
    RawClient raw(port());
    ASSERT_TRUE(raw.connect());
    Json auth = RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY);
    auth.update(GetParam().auth_change);
    raw.send(auth);
    EXPECT_EQ(outcome(raw, 10s), GetParam().expected);
    if (GetParam().expected == "closed") {
        EXPECT_TRUE(logged("line over 4096 bytes: closed"));
    }
}

Json create_with_hunt(const std::string& hunt) {
    return Json{
        {"action", "create"}, {"request_id", "4c1d9a0b7e2f43d6a8b5c3e1f0a9d7b6"}, {"world", "Aurera"}, {"hunt", hunt}};
}

INSTANTIATE_TEST_SUITE_P(
    Table, OversizeTest,
    ::testing::Values(
        OversizeCase{"line_over_4096_bytes", Json{{"padding", std::string(4200, 'x')}}, "closed"},
        OversizeCase{"name_640_raw_bytes_normalises", Json{{"player_name", "Ana" + std::string(634, ' ') + "Bia"}},
                     "ready"},
        OversizeCase{"name_641_raw_bytes", Json{{"player_name", "Ana" + std::string(635, ' ') + "Bia"}},
                     "invalid_name"},
        OversizeCase{"name_of_expanding_characters", Json{{"player_name", std::string(700, ' ') + "\xef\xb7\xba"}},
                     "invalid_name"},
        OversizeCase{"hunt_over_960_raw_bytes",
                     Json{{"party", create_with_hunt("Asura" + std::string(1000, ' ') + "Palace")}}, "invalid_party"},
        OversizeCase{"login_over_the_line", Json{{"email", std::string(4000, 'a') + "@example.com"}}, "closed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wvl::test
