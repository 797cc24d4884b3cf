// The real party server on PostgreSQL while PostgreSQL goes away and comes
// back: who is in keeps the party and the pongs, a password sign-in gets a
// clear refusal to retry, and afterwards the books hold every change once.
#include <gtest/gtest.h>

#include "server/account_store.h"
#include "tests/server/books/books_fixture.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using Strings = std::vector<std::string>;

class BooksOutageTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        auto& server = PostgresServer::shared();
        server.reset();
        location = server.uri();
        _store = std::make_shared<accounts::AccountStore>(location);
        _store->create(ANA_LOGIN, ANA_PASSWORD);
        _store->create(BIA_LOGIN, BIA_PASSWORD);
        _options.party_db = location;
    }
    void TearDown() override {
        PostgresServer::shared().start_if_stopped();
        ServerFixture::TearDown();
    }
    // Ana creates a party (its code in `code`) and Bia joins it.
    void ana_and_bia_in_a_party(RawClient& ana, RawClient& bia, std::string& code) {
        ASSERT_TRUE(ana.connect());
        ana.send(RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, CREATE.to_json()));
        const Json ready = ana.read_type("ready");
        ASSERT_FALSE(ready.is_null());
        code = ready["party"]["code"];
        ASSERT_TRUE(bia.connect());
        bia.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}}));
        ASSERT_FALSE(bia.read_type("ready").is_null());
    }
    std::string location;
};

void beat(RawClient& client, int seq) {
    client.send(Json{{"type", "heartbeat"},
                     {"seq", seq},
                     {"metrics", {{"rtt_ms", 30}, {"avg_rtt_ms", 30}, {"jitter_ms", 1}, {"loss_pct", 0.0}}}});
    EXPECT_EQ(client.read_type("pong")["seq"], seq);
}

TEST_F(BooksOutageTest, SignedInPlayersKeepTheirPartyAndTheBooksCatchUpOnceEach) {
    start_server();
    RawClient ana(port());
    RawClient bia(port());
    std::string code;
    ASSERT_NO_FATAL_FAILURE(ana_and_bia_in_a_party(ana, bia, code));

    PostgresServer::shared().stop();
    beat(ana, 1);
    bia.send(Json{{"type", "leave"}});
    ASSERT_TRUE(logged(" not saved: "));
    RawClient again(port());
    ASSERT_TRUE(again.connect());
    again.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}}));
    const Json refusal = again.read();
    EXPECT_EQ(refusal["type"], "error") << refusal.dump();
    EXPECT_EQ(refusal["code"], "server_error");
    EXPECT_EQ(refusal["message"], "O servidor não conseguiu verificar a conta. Tente de novo.");
    // Long after the access checks began failing, Ana is still in and answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    beat(ana, 2);
    EXPECT_TRUE(logged("access check failed"));

    PostgresServer::shared().start();
    RawClient back(port());
    ASSERT_TRUE(back.connect());
    back.send(RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, Json{{"action", "join"}, {"code", code}}));
    const Json rejoined = back.read_type("ready");
    ASSERT_FALSE(rejoined.is_null());
    EXPECT_EQ(rejoined["party"]["code"], code);
    beat(ana, 3);

    EXPECT_EQ(query(location, "SELECT code FROM parties"), Strings{code});
    EXPECT_EQ(query(location, "SELECT player_name FROM party_seats ORDER BY position"), (Strings{"Ana", "Bia"}));
    EXPECT_EQ(query(location, "SELECT count(*) FROM resume_tokens"), Strings{"2"}) << "one per account and instance";
    EXPECT_EQ(query(location, "SELECT action FROM audit"), (Strings{"created", "created"}));
    EXPECT_EQ(query(location, "SELECT bucket, count FROM login_attempts"), Strings{"ip:127.0.0.1|0"});
}

// A change kept back while PostgreSQL was away reaches the books once it is
// back, though nothing else in the party changes afterwards.
TEST_F(BooksOutageTest, AKeptChangeIsWrittenWithoutWaitingForTheNext) {
    _options.journal_retry = std::chrono::milliseconds(100);
    start_server();
    RawClient ana(port());
    RawClient bia(port());
    std::string code;
    ASSERT_NO_FATAL_FAILURE(ana_and_bia_in_a_party(ana, bia, code));

    PostgresServer::shared().stop();
    bia.send(Json{{"type", "leave"}});
    ASSERT_TRUE(logged(" not saved: "));
    PostgresServer::shared().start();

    Strings seats;
    for (int i = 0; i < 100 && seats != Strings{"Ana"}; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        try {
            seats = query(location, "SELECT player_name FROM party_seats ORDER BY position");
        } catch (const std::exception&) {
            // PostgreSQL may still be starting.
        }
    }
    EXPECT_EQ(seats, Strings{"Ana"});
    beat(ana, 1);
}

}  // namespace
}  // namespace wvl::test
