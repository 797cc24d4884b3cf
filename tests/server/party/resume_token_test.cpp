// Resume tokens and parties across a restart, on the real server over TLS
// with a real account database: a token signs in again without a key
// derivation, every doubt about one falls back to the password silently,
// the client shows its token to nobody but the server, and a party that
// expired while the server was down stays gone.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "server/password.h"
#include "server/sqlite.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

constexpr const char* OTHER_INSTANCE = "ffeeddccbbaa99887766554433221100";

class ResumeTokenTest : public ServerFixture {
public:
    Json sign_in(const Json& auth) {
        RawClient raw(port());
        EXPECT_TRUE(raw.connect());
        raw.send(auth);
        return raw.read();
    }
    void sql(const std::string& statement) { sqlite::Database(_dir / "accounts.db").exec(statement); }
    std::int64_t count(const std::string& query) {
        sqlite::Database db(_dir / "accounts.db");
        auto row = db.prepare(query);
        return row.step() ? row.integer(0) : -1;
    }
    accounts::AccountStore& store() { return *_store; }
    const party::ServerStats& stats() { return _server->stats(); }
};

TEST_F(ResumeTokenTest, APasswordSignInBringsATokenThatSignsInAgainWithoutAKeyDerivation) {
    start_server();
    const auto before = accounts::key_derivations();
    Json first = sign_in(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY));
    ASSERT_EQ(first["type"], "ready") << first;
    EXPECT_EQ(accounts::key_derivations() - before, 1u);
    const std::string token = first.value("resume_token", "");
    ASSERT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    Json auth = RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY);
    auth["resume_token"] = token;
    for (int again = 0; again < 3; ++again) {
        Json answer = sign_in(auth);
        ASSERT_EQ(answer["type"], "ready") << answer;
        EXPECT_EQ(answer["account"], first["account"]);
        EXPECT_FALSE(answer.contains("resume_token"));
    }
    EXPECT_EQ(accounts::key_derivations() - before, 1u);
    EXPECT_EQ(stats().resumed.load(), 3u);
    EXPECT_TRUE(logged("by resume token"));
    // Only the hash is kept: neither the database nor the log holds the token.
    EXPECT_EQ(count("SELECT COUNT(*) FROM resume_tokens"), 1);
    EXPECT_TRUE(holds_a_stored_token(token));
    for (const auto& line : server_log()) EXPECT_FALSE(holds_a_stored_token(line)) << line;
    for (const char* suffix : {"", "-wal"}) {
        std::ifstream in(_dir / (std::string("accounts.db") + suffix), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find(token), std::string::npos) << suffix;
    }
}

struct TokenDoubt {
    const char* name;
    std::function<void(ResumeTokenTest&, Json& auth)> change;
    std::string answer;         // "ready", or the password check's refusal code
    bool tokens_ended = false;  // the account's stored tokens are gone before the sign-in
};

class TokenDoubtTest : public ResumeTokenTest, public ::testing::WithParamInterface<TokenDoubt> {};

TEST_P(TokenDoubtTest, FallsBackToThePasswordWithoutAWord) {
    start_server();
    Json first = sign_in(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY));
    ASSERT_TRUE(first.contains("resume_token")) << first;
    Json auth = RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY);
    auth["resume_token"] = first["resume_token"];
    GetParam().change(*this, auth);
    if (GetParam().tokens_ended) {
        EXPECT_EQ(count("SELECT COUNT(*) FROM resume_tokens"), 0);
    }

    const auto before = accounts::key_derivations();
    Json answer = sign_in(auth);
    EXPECT_EQ(accounts::key_derivations() - before, 1u) << "one password check";
    EXPECT_EQ(stats().resumed.load(), 0u);
    if (GetParam().answer == "ready") {
        ASSERT_EQ(answer["type"], "ready") << answer;
        ASSERT_TRUE(answer.contains("resume_token"));
        EXPECT_NE(answer["resume_token"], first["resume_token"]);
    } else {
        EXPECT_EQ(answer["type"], "error");
        EXPECT_EQ(answer["code"], GetParam().answer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Doubts, TokenDoubtTest,
    ::testing::Values(
        TokenDoubt{"unknown", [](auto&, Json& a) { a["resume_token"] = std::string(43, 'A'); }, "ready"},
        TokenDoubt{"malformed", [](auto&, Json& a) { a["resume_token"] = "não é um token"; }, "ready"},
        TokenDoubt{"not_text", [](auto&, Json& a) { a["resume_token"] = 42; }, "ready"},
        TokenDoubt{"expired", [](ResumeTokenTest& t, Json&) { t.sql("UPDATE resume_tokens SET expires_at = 1"); },
                   "ready"},
        TokenDoubt{"other_instance", [](auto&, Json& a) { a["client_instance_id"] = OTHER_INSTANCE; }, "ready"},
        TokenDoubt{"other_login",
                   [](auto&, Json& a) {
                       a["email"] = BIA_LOGIN;
                       a["password"] = BIA_PASSWORD;
                   },
                   "ready"},
        TokenDoubt{"account_disabled_and_enabled",
                   [](ResumeTokenTest& t, Json&) {
                       t.store().set_enabled(ANA_LOGIN, false);
                       t.store().set_enabled(ANA_LOGIN, true);
                   },
                   "ready", true},
        TokenDoubt{"account_disabled", [](ResumeTokenTest& t, Json&) { t.store().set_enabled(ANA_LOGIN, false); },
                   "account_disabled", true},
        TokenDoubt{"password_reset",
                   [](ResumeTokenTest& t, Json& a) {
                       t.store().reset_password(ANA_LOGIN, "uma-senha-nova-1");
                       a["password"] = "uma-senha-nova-1";
                   },
                   "ready", true},
        TokenDoubt{"sessions_revoked",
                   [](ResumeTokenTest& t, Json&) { t.sql("UPDATE accounts SET auth_version = auth_version + 1"); },
                   "ready"},
        TokenDoubt{"unknown_with_a_wrong_password",
                   [](auto&, Json& a) {
                       a["resume_token"] = std::string(43, 'A');
                       a["password"] = "senha-errada-1";
                   },
                   "invalid_credentials"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResumeTokenTest, TheClientShowsItsTokenToTheServerAloneAndUsesItAfterARestart) {
    _options.party_db = _dir / "accounts.db";
    start_server();
    _options.port = port();  // the restarted server listens where the client looks
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD,
                  PartyRequest::create("4c1d9a0b7e2f43d6a8b5c3e1f0a9d7b6", "Aurera", "Asura Palace"));
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    const Json party = ana.party();
    stop_server();
    ASSERT_TRUE(ana.events.wait_for("server_down"));
    start_server();
    ASSERT_TRUE(ana.events.wait_for("connection", 2, "Conectado"));
    EXPECT_EQ(ana.party(), party);
    EXPECT_TRUE(logged("as ana@example.com (") && logged("by resume token"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM resume_tokens"), 1);

    std::string seen;
    for (const auto& line : ana.log_lines()) seen += line + "\n";
    for (const auto& record : ana.events.all()) seen += record.fields().dump() + "\n";
    EXPECT_NE(seen.find("Conexão perdida"), std::string::npos) << seen;
    EXPECT_FALSE(holds_a_stored_token(seen)) << seen;
    EXPECT_EQ(seen.find("resume_token"), std::string::npos);
}

// The token a run of the client remembers is for the login and password that
// earned it: the same login with a wrong password is refused, not let in.
TEST_F(ResumeTokenTest, ARememberedTokenNeverSignsInTheSameLoginWithAWrongPassword) {
    start_server();
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD, PartyRequest::lobby());
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));

    ana.change_password("senha-errada-1");
    ASSERT_TRUE(ana.events.wait_for("account_error"));
    Json refusal;
    for (const auto& record : ana.events.all())
        if (record.type() == "account_error") refusal = record.fields();
    EXPECT_EQ(refusal, (Json{{"code", "invalid_credentials"}, {"message", "Login ou senha incorretos."}}));
    EXPECT_EQ(EventLog::matching(ana.events.all(), "connection", "Conectado"), 1u);
    EXPECT_FALSE(logged("by resume token", std::chrono::milliseconds(0)));
}

TEST_F(ResumeTokenTest, APartyThatExpiredWhileTheServerWasDownIsGoneAfterTheRestart) {
    using Clock = std::chrono::steady_clock;
    _options.party_db = _dir / "accounts.db";
    _options.party.empty_party_ms = 12000;
    const auto grace = std::chrono::milliseconds(_options.party.empty_party_ms);
    start_server();
    _options.port = port();
    // Both sign in first, so that no key derivation falls inside the timed part.
    ClientRun ana(port(), "Ana", ANA_LOGIN, ANA_PASSWORD,
                  PartyRequest::create("0123456789abcdef0123456789abcdef", "Aurera", "Asura Palace"));
    ClientRun bia(port(), "Bia", BIA_LOGIN, BIA_PASSWORD,
                  PartyRequest::create("fedcba9876543210fedcba9876543210", "Aurera", "Asura Palace"));
    // One after the other, as elsewhere: the first sign-in sets up the
    // Unicode tables, whose own locking the thread checker cannot see.
    ana.start();
    ASSERT_TRUE(ana.events.wait_for("connection", 1, "Conectado"));
    bia.start();
    ASSERT_TRUE(bia.events.wait_for("connection", 1, "Conectado"));
    const std::string expired = ana.party().value("code", "");
    const std::string waiting = bia.party().value("code", "");
    // Ana's party is empty from now, Bia's seven seconds later; the server goes
    // down before Ana's grace ends and comes back after it, 6.5 s before
    // Bia's ends: room for a slow start and a derivation on a busy machine.
    ana.stop();
    const auto ana_gone = Clock::now();
    std::this_thread::sleep_until(ana_gone + std::chrono::seconds(7));
    bia.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop_server();
    ASSERT_LT(Clock::now(), ana_gone + grace) << "the machine was too slow for this test's timing";
    std::this_thread::sleep_until(ana_gone + grace + std::chrono::milliseconds(500));
    start_server();
    EXPECT_TRUE(logged("parties restored: 1 of 2"));
    // The expired party's removal goes to the database's own thread, in
    // order behind the start: it lands soon after the line, not with it.
    const auto removed_by = Clock::now() + std::chrono::seconds(10);
    while (count("SELECT COUNT(*) FROM parties") != 1 && Clock::now() < removed_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(count("SELECT COUNT(*) FROM parties"), 1);
    // Bia first: hers is the party with a deadline.
    Json kept = sign_in(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", waiting}}));
    ASSERT_EQ(kept["type"], "ready") << kept;
    EXPECT_EQ(kept["party"]["code"], waiting);
    Json gone = sign_in(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, Json{{"action", "join"}, {"code", expired}}));
    EXPECT_EQ(gone["code"], "party_not_found") << gone;
}

}  // namespace
}  // namespace wvl::test
