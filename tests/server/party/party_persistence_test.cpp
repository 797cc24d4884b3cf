// Parties kept in a real SQLite file across a restart of the rules: what is
// written at each change, what comes back, and what is gone for good.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "server/party/party_database.h"
#include "server/party/party_rules.h"
#include "server/sqlite.h"
#include "tests/support/temp_dir.h"

namespace wvl::party {
namespace {

// Counts what reaches the real database, to show that heartbeats never do.
struct CountingJournal : PartyJournal {
    explicit CountingJournal(PartyDatabase& db) : db(db) {}
    void save(const SavedParty& party) override {
        ++writes;
        db.save(party);
    }
    void remove(const std::string& id) override {
        ++writes;
        db.remove(id);
    }
    PartyDatabase& db;
    int writes = 0;
};

class PartyPersistenceTest : public ::testing::Test {
protected:
    PartyPersistenceTest() { start(); }

    // A new process on the same file: new rules, new clock origin, parties read back.
    void start() {
        _rules.reset();
        _journal.reset();
        _db = std::make_unique<PartyDatabase>(_dir.path() / "accounts.db",
                                              [this](const std::string& n) { _notes.push_back(n); });
        _journal = std::make_unique<CountingJournal>(*_db);
        _now = 0;
        _rules = std::make_unique<PartyRules>(
            _settings, [this] { return _now; },
            [this](SessionId to, const Json& m) {
                _sent.push_back({to, m});
            },
            [this](unsigned char* bytes, std::size_t size) {
                for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(_counter++ * 37 + 11);
            });
        _rules->keep_in(*_journal, [this] { return _wall + _now / 1000; });
        _rules->restore(_db->load());
    }

    // What a fresh reader of the file sees.
    std::vector<SavedParty> on_disk() { return PartyDatabase(_dir.path() / "accounts.db").load(); }
    std::vector<std::string> seat_names() {
        std::vector<std::string> out;
        auto parties = on_disk();
        if (parties.empty()) return {"<no party>"};
        for (const auto& s : parties.front().seats) out.push_back(s.player_name);
        return out;
    }
    std::vector<std::string> types_to(SessionId s) const {
        std::vector<std::string> out;
        for (const auto& [to, m] : _sent)
            if (to == s) out.push_back(m["type"].get<std::string>());
        return out;
    }
    PartyDetails create(SessionId s, const std::string& key, const std::string& name) {
        return *_rules->enter(s, {key, name}, PartyRequest::create(REQUEST, "Aurera", "Asura"));
    }
    std::optional<PartyDetails> join(SessionId s, const std::string& key, const std::string& name,
                                     const std::string& code) {
        return _rules->enter(s, {key, name}, PartyRequest::join(code));
    }
    void beat(SessionId s) {
        _rules->heartbeat(s, Json{{"rtt_ms", 30}, {"avg_rtt_ms", 30}, {"jitter_ms", 1}, {"loss_pct", 0.0}});
    }

    static constexpr const char* REQUEST = "0123456789abcdef0123456789abcdef";
    test::TempDir _dir{"warvel-parties"};
    PartySettings _settings;
    Millis _now = 0;
    std::int64_t _wall = 1800000000;  // seconds since the epoch when each process starts
    int _counter = 0;
    std::vector<std::pair<SessionId, Json>> _sent;
    std::vector<std::string> _notes;
    std::unique_ptr<PartyDatabase> _db;
    std::unique_ptr<CountingJournal> _journal;
    std::unique_ptr<PartyRules> _rules;
};

TEST_F(PartyPersistenceTest, EveryLastingChangeIsWrittenOnceAndHeartbeatsNever) {
    _settings.empty_party_ms = 60000;
    start();
    std::string code;
    struct Step {
        const char* what;
        std::function<void()> act;
        int writes;
        std::vector<std::string> seats;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {"made", [&] { code = create(1, "account:a", "Ana").code; }, 1, {"Ana"}},
        {"joined", [&] { join(2, "account:b", "Bia", code); }, 1, {"Ana", "Bia"}},
        {"joined", [&] { join(3, "account:c", "Caio", code); }, 1, {"Ana", "Bia", "Caio"}},
        {"heartbeats", [&] {
             for (int i = 0; i < 50; ++i) {
                 beat(1);
                 beat(2);
                 beat(3);
             }
         }, 0, {"Ana", "Bia", "Caio"}},
        {"roster and presence pass", [&] { (void)_rules->roster(1); _rules->tick(); }, 0, {"Ana", "Bia", "Caio"}},
        // A client repeating its create from new connections changes nothing
        // that lasts: no write, however often.
        {"the same create, 300 times", [&] {
             for (SessionId s = 100; s < 400; ++s) create(s, "account:a", "Ana");
             create(1, "account:a", "Ana");
         }, 0, {"Ana", "Bia", "Caio"}},
        {"the same create under a new name", [&] { create(1, "account:a", "Aninha"); }, 1, {"Aninha", "Bia", "Caio"}},
        {"and back", [&] { create(1, "account:a", "Ana"); }, 1, {"Ana", "Bia", "Caio"}},
        {"left", [&] { _rules->leave(2); }, 1, {"Ana", "Caio"}},
        {"connection lost", [&] { _rules->detach(3); }, 0, {"Ana", "Caio"}},
        {"last one gone: emptied", [&] { _rules->detach(1); _now += 200; _rules->tick(); }, 1, {"Ana", "Caio"}},
        {"waiting out the grace", [&] { _now += 30000; _rules->tick(); }, 0, {"Ana", "Caio"}},
        {"expired", [&] { _now += 30000; _rules->tick(); }, 1, {"<no party>"}},
    };
    // clang-format on
    for (const auto& step : steps) {
        const int before = _journal->writes;
        step.act();
        EXPECT_EQ(_journal->writes - before, step.writes) << step.what;
        EXPECT_EQ(seat_names(), step.seats) << step.what;
    }
    EXPECT_TRUE(_notes.empty());
}

TEST_F(PartyPersistenceTest, ARestartKeepsIdCodeAndSeatsAndMembersComeBackToTheirOwnSeats) {
    const PartyDetails made = create(1, "account:a", "Ana");
    join(2, "account:b", "Bia", made.code);
    join(3, "instance:00112233445566778899aabbccddeeff", "Caio", made.code);
    const auto saved = on_disk();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved.front().details, made);
    EXPECT_EQ(saved.front().creator_key, "account:a");
    EXPECT_EQ(saved.front().request_id, REQUEST);
    EXPECT_FALSE(saved.front().empty_since);

    _wall += 120;  // killed, started again two minutes later
    start();
    _sent.clear();
    EXPECT_EQ(_rules->party_count(), 1u);
    // Ana comes back with her create request, Bia by the code: the same party, no second one.
    EXPECT_EQ(create(11, "account:a", "Ana"), made);
    EXPECT_EQ(join(12, "account:b", "Bia", made.code), made);
    EXPECT_EQ(_rules->party_count(), 1u);
    Json roster = _rules->roster(11);
    ASSERT_EQ(roster["players"].size(), 3u);
    EXPECT_EQ(roster["players"][0]["name"], "Ana");
    EXPECT_EQ(roster["players"][1]["name"], "Bia");
    EXPECT_EQ(roster["players"][2]["name"], "Caio");
    EXPECT_EQ(roster["players"][2]["online"], false);
    // Bia's return is a reconnect, not a new member, and nobody is told of
    // it: nobody was told she had gone. Caio's seat waits.
    EXPECT_EQ(types_to(11), std::vector<std::string>{});
    EXPECT_EQ(join(13, "instance:00112233445566778899aabbccddeeff", "Caio", made.code), made);
    EXPECT_EQ(types_to(11), std::vector<std::string>{});
    EXPECT_EQ(types_to(12), std::vector<std::string>{});
}

// After a restart the members back within the quiet time announce nothing;
// one still away when it ends is announced gone, then back when it returns.
TEST_F(PartyPersistenceTest, ARestartIsQuietForMembersBackInTimeAndAnnouncesTheOthers) {
    _settings.restart_quiet_ms = 30000;
    start();
    const PartyDetails made = create(1, "account:a", "Ana");
    join(2, "account:b", "Bia", made.code);
    join(3, "account:c", "Caio", made.code);
    start();  // killed and started again
    _sent.clear();
    auto second = [&](int heartbeats_from) {
        _now += 1000;
        for (SessionId s = heartbeats_from; s <= 12; ++s) _rules->heartbeat(s, Json::object());
        _rules->tick();
    };
    for (int i = 0; i < 6; ++i) second(13);
    create(11, "account:a", "Ana");
    second(11);
    join(12, "account:b", "Bia", made.code);
    while (_now < 29000) second(11);
    EXPECT_EQ(types_to(11), std::vector<std::string>{});
    EXPECT_EQ(types_to(12), std::vector<std::string>{});
    second(11);  // 30 s since the start
    EXPECT_EQ(types_to(11), std::vector<std::string>{"player_disconnected"});
    EXPECT_EQ(types_to(12), std::vector<std::string>{"player_disconnected"});
    second(11);
    EXPECT_EQ(types_to(11), std::vector<std::string>{"player_disconnected"}) << "announced once";
    join(13, "account:c", "Caio", made.code);
    EXPECT_EQ(types_to(11), (std::vector<std::string>{"player_disconnected", "player_reconnected"}));
    EXPECT_EQ(types_to(13), std::vector<std::string>{});
}

TEST_F(PartyPersistenceTest, SeatsOfARestoredPartyWaitTheGraceFromTheRestart) {
    _settings.offline_member_ms = 30000;
    _settings.empty_party_ms = 60000;
    start();
    const PartyDetails made = create(1, "account:a", "Ana");
    join(2, "account:b", "Bia", made.code);
    _wall += 3600;  // down for an hour: longer than any grace, yet nobody had left
    start();
    _rules->tick();
    _now += 29000;
    _rules->tick();
    ASSERT_TRUE(join(11, "account:a", "Ana", made.code));
    EXPECT_EQ(_rules->roster(11)["room_count"], 2);
    _now += 1000;
    _rules->tick();
    EXPECT_EQ(_rules->roster(11)["room_count"], 1);  // Bia did not come back in time
    EXPECT_EQ(seat_names(), std::vector<std::string>{"Ana"});
}

TEST_F(PartyPersistenceTest, APartyThatExpiredWhileDownIsRemovedAtStartAndAnUnreadableRowIsKept) {
    _settings.empty_party_ms = 60000;
    start();
    const PartyDetails old_party = create(1, "account:a", "Ana");
    _rules->detach(1);
    _rules->tick();  // empty from now
    _now += 20000;
    const PartyDetails recent = *_rules->enter(
        2, {"account:b", "Bia"}, PartyRequest::create("fedcba9876543210fedcba9876543210", "Aurera", "Asura"));
    _rules->detach(2);
    _rules->tick();  // empty from now, 20 s after the first
    {
        // A row changed by hand into a code no client would accept.
        sqlite::Database db(_dir.path() / "accounts.db");
        db.exec(
            "INSERT INTO parties (id, code, world, hunt, creator_key, request_id) VALUES "
            "('ffffffffffffffffffffffffffffffff', 'IIII0000', 'Aurera', 'Asura', 'account:z', '')");
    }
    _wall += 20 + 45;  // the server dies now and is back 45 s later
    start();
    EXPECT_EQ(_rules->party_count(), 1u);
    EXPECT_EQ(join(3, "account:b", "Bia", recent.code), recent);
    EXPECT_THROW(join(4, "account:a", "Ana", old_party.code), PartyError);
    std::vector<std::string> ids;
    for (const auto& p : on_disk()) ids.push_back(p.details.id);
    EXPECT_EQ(ids, std::vector<std::string>{recent.id});
    ASSERT_EQ(_notes.size(), 1u);  // the bad row, named at the start
    EXPECT_NE(_notes.back().find("ffffffffffffffffffffffffffffffff"), std::string::npos);
    sqlite::Database db(_dir.path() / "accounts.db");
    auto kept = db.prepare("SELECT COUNT(*) FROM parties WHERE id = 'ffffffffffffffffffffffffffffffff'");
    ASSERT_TRUE(kept.step());
    EXPECT_EQ(kept.integer(0), 1);
}

TEST_F(PartyPersistenceTest, AMemberBackInTheQuietTimeWhoDropsAndReturnsAgainIsAnnouncedBack) {
    _settings.restart_quiet_ms = 30000;
    start();
    const PartyDetails made = create(1, "account:a", "Ana");
    join(2, "account:b", "Bia", made.code);
    start();  // killed and started again
    _sent.clear();
    std::vector<SessionId> beating;
    auto second = [&] {
        _now += 1000;
        for (SessionId s : beating) beat(s);
        _rules->tick();
    };
    create(11, "account:a", "Ana");
    beating = {11};
    second();
    join(12, "account:b", "Bia", made.code);
    beating = {11, 12};
    second();
    EXPECT_EQ(types_to(11), std::vector<std::string>{}) << "both back in the quiet time: news to nobody";
    // Bia's link drops and she comes back, all well within the quiet time.
    _rules->detach(12);
    beating = {11};
    while (_now < 3000 + _settings.timeout_ms + 1000) second();
    EXPECT_EQ(types_to(11), std::vector<std::string>{"player_disconnected"});
    join(13, "account:b", "Bia", made.code);
    ASSERT_LT(_now, _settings.restart_quiet_ms);
    EXPECT_EQ(types_to(11), (std::vector<std::string>{"player_disconnected", "player_reconnected"}));
}

TEST_F(PartyPersistenceTest, ReseatingAMemberInAPartySavedAsEmptiedIsWrittenAndOutlivesARestart) {
    _settings.empty_party_ms = 60000;
    start();
    const PartyDetails made = create(1, "account:a", "Ana");
    _rules->detach(1);
    _now += 200;
    _rules->tick();  // saved as emptied now
    _now += 10000;
    const int before = _journal->writes;
    ASSERT_TRUE(join(2, "account:a", "Ana", made.code));
    EXPECT_EQ(_journal->writes - before, 1) << "the party is no longer empty";
    // Down for two minutes: longer than an emptied party's grace, but the
    // party had a member again when the server stopped.
    _wall += 120;
    start();
    EXPECT_EQ(_rules->party_count(), 1u);
    EXPECT_EQ(join(3, "account:a", "Ana", made.code), made);
}

}  // namespace
}  // namespace wvl::party
