// The rest of the books over both backends: resume tokens, parties and their
// seats across a restart and under two writers, and on PostgreSQL its schema
// versions and its absence.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "core/validation_error.h"
#include "server/party/party_database.h"
#include "server/resume_tokens.h"
#include "server/store_schema.h"
#include "tests/server/books/books_fixture.h"

namespace wvl::accounts {
namespace {

using party::PartyDatabase;
using party::SavedParty;
using party::SavedSeat;
using test::BooksTest;
using test::PASSWORD;
using test::query;
using Strings = std::vector<std::string>;

const std::string INSTANCE = "0123456789abcdef0123456789abcdef";

class BooksTokenTest : public BooksTest {};
INSTANTIATE_TEST_SUITE_P(Backends, BooksTokenTest, test::BACKENDS,
                         [](const auto& info) { return test::backend_name(info.param); });

TEST_P(BooksTokenTest, TokensAreStoredAsHashesAndEndWithDisableOrReset) {
    ResumeTokens tokens(db_path, [this] { return static_cast<double>(now.load()); });
    const AccountRecord account = store.create("jogador", PASSWORD, false);
    const std::string first = tokens.issue(account, INSTANCE);
    EXPECT_EQ(tokens.redeem(first, "JOGADOR", INSTANCE), account);
    EXPECT_EQ(tokens.redeem(first, "jogador", "ffffffffffffffffffffffffffffffff"), std::nullopt);
    // Only the SHA-256 is kept: the books give no usable token.
    for (const auto& row : query(db_path, "SELECT selector, token_hash FROM resume_tokens"))
        EXPECT_EQ(row.find(first), std::string::npos);
    // A new token for the same instance replaces the older one.
    const std::string second = tokens.issue(account, INSTANCE);
    EXPECT_EQ(tokens.redeem(first, "jogador", INSTANCE), std::nullopt);
    EXPECT_EQ(query(db_path, "SELECT count(*) FROM resume_tokens"), Strings{"1"});

    store.set_enabled("jogador", false);
    EXPECT_EQ(tokens.redeem(second, "jogador", INSTANCE), std::nullopt);
    store.set_enabled("jogador", true);
    const AccountRecord back = *store.get(account.id);
    const std::string third = tokens.issue(back, INSTANCE);
    store.reset_password("jogador", "outra-senha-longa-1");
    EXPECT_EQ(tokens.redeem(third, "jogador", INSTANCE), std::nullopt);
    EXPECT_EQ(query(db_path, "SELECT count(*) FROM resume_tokens"), Strings{"0"});
    const std::string fourth = tokens.issue(*store.get(account.id), INSTANCE);
    advance(ResumeTokens::lifetime_seconds - 1);
    EXPECT_TRUE(tokens.redeem(fourth, "jogador", INSTANCE).has_value());
    advance(1);
    EXPECT_EQ(tokens.redeem(fourth, "jogador", INSTANCE), std::nullopt) << "expired";
}

class BooksLoginTest : public BooksTest {};
INSTANTIATE_TEST_SUITE_P(Backends, BooksLoginTest, test::BACKENDS,
                         [](const auto& info) { return test::backend_name(info.param); });

// A NUL in a login must never reach PostgreSQL cut short, as "ana".
TEST_P(BooksLoginTest, ALoginWithANulCharacterNeverSignsInAsItsFirstPart) {
    store.create("ana", PASSWORD);
    const std::string login("ana\0x", 5);
    if (on_postgresql()) {
        EXPECT_THROW(store.authenticate(login, PASSWORD), std::runtime_error);
        EXPECT_TRUE(query(db_path, "SELECT bucket FROM login_attempts").empty());
    } else {
        EXPECT_ACCOUNT_ERROR(store.authenticate(login, PASSWORD), "invalid_credentials", "Login ou senha incorretos.");
    }
    EXPECT_EQ(store.authenticate("ana", PASSWORD).email, "ana");
}

SavedParty party_of(const std::string& id, const std::string& code, std::vector<SavedSeat> seats) {
    SavedParty party;
    party.details = wvl::party_details(Json{{"id", id}, {"code", code}, {"world", "Aurera"}, {"hunt", "Asura"}});
    party.creator_key = "account:dona";
    party.request_id = "request-1";
    party.seats = std::move(seats);
    return party;
}

std::vector<SavedSeat> seats_named(const std::vector<std::string>& names) {
    std::vector<SavedSeat> out;
    for (const auto& name : names) out.push_back(SavedSeat{"account:" + name, name, 1'750'000'000});
    return out;
}

const std::string PARTY_A = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string PARTY_B = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class BooksPartyTest : public BooksTest {
protected:
    std::unique_ptr<PartyDatabase> open() {
        return std::make_unique<PartyDatabase>(db_path, [this](const std::string& note) { notes.push_back(note); });
    }
    std::vector<std::string> notes;
};
INSTANTIATE_TEST_SUITE_P(Backends, BooksPartyTest, test::BACKENDS,
                         [](const auto& info) { return test::backend_name(info.param); });

TEST_P(BooksPartyTest, PartiesAndSeatsSurviveARestartWithTheirCodes) {
    auto a = party_of(PARTY_A, "ZZZZ2222", seats_named({"ana", "bia"}));
    auto b = party_of(PARTY_B, "ZZZZ3333", seats_named({"caio"}));
    b.empty_since = 1'750'000'100;
    {
        auto db = open();
        db->save(a);
        db->save(b);
        a.seats = seats_named({"bia", "ana", "duda"});
        db->save(a);
    }
    const auto loaded = open()->load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], a);
    EXPECT_EQ(loaded[1], b);
    EXPECT_EQ(loaded[0].details.code, "ZZZZ2222");
    open()->remove(PARTY_A);
    EXPECT_EQ(open()->load(), std::vector<SavedParty>{b});
    EXPECT_EQ(query(db_path, "SELECT count(*) FROM party_seats"), Strings{"1"});
    EXPECT_TRUE(notes.empty());
}

// Two servers (two store objects, two connections) save the same party at
// once, each with its own member in the last seat: the books end with one
// of the two rosters whole, five seats, never a mix or a sixth.
TEST_P(BooksPartyTest, TwoWritersRacingForTheLastSeatLeaveOneWholeRoster) {
    const std::vector<std::string> four = {"ana", "bia", "caio", "duda"};
    open()->save(party_of(PARTY_A, "ZZZZ2222", seats_named(four)));
    auto first = open();
    auto second = open();
    for (int round = 0; round < 5; ++round) {
        std::latch start(2);
        auto with = [&](const std::string& fifth) {
            auto names = four;
            names.push_back(fifth + std::to_string(round));
            return party_of(PARTY_A, "ZZZZ2222", seats_named(names));
        };
        std::thread one([&] {
            start.arrive_and_wait();
            first->save(with("eva"));
        });
        std::thread two([&] {
            start.arrive_and_wait();
            second->save(with("fabi"));
        });
        one.join();
        two.join();
        const auto loaded = open()->load();
        ASSERT_EQ(loaded.size(), 1u);
        EXPECT_TRUE(loaded[0] == with("eva") || loaded[0] == with("fabi")) << round;
    }
    EXPECT_TRUE(notes.empty()) << notes.front();
}

// What only PostgreSQL does: the SQLite file leaves the seat rules to the
// server, and it does not go away.
class PostgresqlPartyTest : public BooksPartyTest {};
INSTANTIATE_TEST_SUITE_P(Backends, PostgresqlPartyTest, ::testing::Values(store::Backend::postgresql),
                         [](const auto& info) { return test::backend_name(info.param); });

TEST_P(PostgresqlPartyTest, TheBooksThemselvesHoldFiveSeatsOfOneMemberEach) {
    auto db = open();
    db->save(party_of(PARTY_A, "ZZZZ2222", seats_named({"ana", "bia", "caio", "duda", "eva", "fabi"})));
    auto twice = seats_named({"ana", "bia"});
    twice[1].key = twice[0].key;
    db->save(party_of(PARTY_B, "ZZZZ3333", twice));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_NE(notes[0].find("party ZZZZ2222 not saved: "), std::string::npos) << notes[0];
    EXPECT_NE(notes[1].find("party ZZZZ3333 not saved: "), std::string::npos) << notes[1];
    EXPECT_TRUE(open()->load().empty());
    // Refused for their own sake, they are not tried again with the next change.
    db->save(party_of(PARTY_A, "ZZZZ2222", seats_named({"ana"})));
    EXPECT_EQ(notes.size(), 2u);
    EXPECT_EQ(open()->load().size(), 1u);
}

// PostgreSQL stops while a party changes: the changes wait in memory and
// reach the books, once each, with the first change after it is back.
TEST_P(PostgresqlPartyTest, ChangesMadeWhileItIsAwayReachItOnceItIsBack) {
    auto db = open();
    db->save(party_of(PARTY_A, "ZZZZ2222", seats_named({"ana"})));
    auto& server = test::PostgresServer::shared();
    server.stop();
    db->save(party_of(PARTY_A, "ZZZZ2222", seats_named({"ana", "bia"})));
    db->save(party_of(PARTY_B, "ZZZZ3333", seats_named({"caio"})));
    db->remove(PARTY_A);
    db->save(party_of(PARTY_A, "ZZZZ2222", seats_named({"ana", "bia", "caio"})));
    server.start();
    EXPECT_EQ(notes.size(), 4u);
    for (const auto& note : notes) EXPECT_NE(note.find(" not saved: "), std::string::npos) << note;
    db->save(party_of(PARTY_B, "ZZZZ3333", seats_named({"caio", "duda"})));
    const auto loaded = open()->load();
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0], party_of(PARTY_A, "ZZZZ2222", seats_named({"ana", "bia", "caio"})));
    EXPECT_EQ(loaded[1], party_of(PARTY_B, "ZZZZ3333", seats_named({"caio", "duda"})));
    EXPECT_EQ(query(db_path, "SELECT count(*) FROM party_seats"), Strings{"5"});

    // Kept while it was away and no change came after: written as the books close.
    server.stop();
    db->remove(PARTY_B);
    server.start();
    db.reset();
    EXPECT_EQ(open()->load().size(), 1u);
}

// What a server finds at start on PostgreSQL, and what warvel-admin migrate does.
class SchemaTest : public ::testing::Test {};

TEST_F(SchemaTest, AServerStartsOnlyOnTheSchemaVersionItKnows) {
    auto& server = test::PostgresServer::shared();
    const std::string empty = server.fresh_database("sem_tabelas");
    try {
        AccountStore store(empty);
        ADD_FAILURE() << "started on a database without tables";
    } catch (const ValidationError& e) {
        EXPECT_NE(std::string(e.what()).find("não tem as tabelas do Warvel: rode warvel-admin"), std::string::npos)
            << e.what();
    }
    EXPECT_THROW(party::PartyDatabase{empty}, ValidationError);

    auto db = store::open_source(empty)->connect();
    EXPECT_EQ(store::migrate_postgresql(*db), 0);
    EXPECT_EQ(store::migrate_postgresql(*db), store::POSTGRESQL_SCHEMA_VERSION) << "a second run finds nothing to do";
    EXPECT_NO_THROW(AccountStore{empty});

    const int newer = store::POSTGRESQL_SCHEMA_VERSION + 1;
    db->run("UPDATE warvel_schema SET version = $1", {newer});
    const std::string message = "O banco PostgreSQL está na versão " + std::to_string(newer) +
                                " do esquema, mais nova que a " + std::to_string(store::POSTGRESQL_SCHEMA_VERSION) +
                                " que este programa conhece: atualize o Warvel.";
    for (auto make : {+[](const std::string& at) { AccountStore store(at); },
                      +[](const std::string& at) { party::PartyDatabase books(at); },
                      +[](const std::string& at) { store::migrate_postgresql(*store::open_source(at)->connect()); }}) {
        try {
            make(empty);
            ADD_FAILURE() << "accepted a newer schema";
        } catch (const ValidationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

TEST_F(SchemaTest, APasswordNeverComesFromTheCommandLine) {
    for (const std::string argument : {"postgresql://warvel:segredo@db.example/warvel",
                                       "postgresql:///warvel?password=segredo", "servico com espaco"})
        EXPECT_THROW(store::postgresql_location(argument), ValidationError) << argument;
    EXPECT_EQ(store::postgresql_location("warvel-prod").string(), "postgresql:///?service=warvel-prod");
    EXPECT_EQ(store::postgresql_location("postgresql://db.example/warvel?sslmode=verify-full").string(),
              "postgresql://db.example/warvel?sslmode=verify-full");
}

}  // namespace
}  // namespace wvl::accounts
