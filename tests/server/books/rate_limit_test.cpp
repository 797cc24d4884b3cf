#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/account_store.h"
#include "tests/server/books/books_fixture.h"

namespace wvl::accounts {
namespace {

using test::BooksCaseTest;
using test::BooksTest;
using test::execute;
using test::StoreTest;
using Strings = std::vector<std::string>;

using test::PASSWORD;
const std::string WRONG = "senha-errada-2024";
const std::string RATE_LIMITED = "Muitas tentativas. Aguarde até 15 minutos.";

// The bucket helpers over any StoreTest fixture.
template <typename Base>
class RateLimitBase : public Base {
protected:
    // Puts a bucket in the table as if earlier attempts had filled it.
    void seed(const std::string& bucket, std::int64_t window_start, int count) {
        auto db = store::open_source(this->db_path)->connect();
        db->run("DELETE FROM login_attempts WHERE bucket = $1", {bucket});
        db->run("INSERT INTO login_attempts VALUES ($1, $2, $3)", {bucket, window_start, count});
    }
    // Runs a sign-in that must pass the rate-limit step and fail afterwards.
    void expect_counted_refusal(const std::string& login, const std::string& peer = "local") {
        EXPECT_ACCOUNT_ERROR(this->store.authenticate(login, WRONG, peer), "invalid_credentials",
                             "Login ou senha incorretos.");
    }
};

class RateLimitTest : public RateLimitBase<BooksTest> {};
INSTANTIATE_TEST_SUITE_P(Backends, RateLimitTest, test::BACKENDS,
                         [](const auto& info) { return test::backend_name(info.param); });

TEST_P(RateLimitTest, NinthAttemptForLoginIsRefusedUntilWindowEndsOrSuccess) {
    store.create("jogador", PASSWORD);
    for (int i = 0; i < 8; ++i) expect_counted_refusal("jogador");
    const Strings full = attempts();
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", PASSWORD), "rate_limited", RATE_LIMITED);
    EXPECT_EQ(attempts(), full) << "a refused attempt is not counted";

    advance(900);  // window_start is exactly now - 900: the bucket is still live
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", PASSWORD), "rate_limited", RATE_LIMITED);
    advance(1);
    EXPECT_EQ(store.authenticate("jogador", PASSWORD).email, "jogador");
    // Success drops the login's bucket and gives back its own count on the peer.
    const std::string at = std::to_string(START + 901);
    EXPECT_EQ(attempts(), Strings{"ip:local|" + at + "|0"});

    for (int i = 0; i < 8; ++i) expect_counted_refusal("jogador");
    EXPECT_ACCOUNT_ERROR(store.authenticate("jogador", PASSWORD), "rate_limited", RATE_LIMITED);
}

TEST_P(RateLimitTest, PeerBucketFillsAtFortyAcrossLoginNames) {
    seed("ip:198.51.100.9", START, 38);  // 38 earlier attempts from this peer
    advance(899);
    expect_counted_refusal("primeiro", "198.51.100.9");
    expect_counted_refusal("segundo", "198.51.100.9");
    EXPECT_ACCOUNT_ERROR(store.authenticate("terceiro", WRONG, "198.51.100.9"), "rate_limited", RATE_LIMITED);
    // Another peer and the same login names are not held back by that bucket.
    expect_counted_refusal("terceiro", "198.51.100.10");
}

TEST_P(RateLimitTest, RefusedAttemptLeavesTableAsItWas) {
    seed("email:jogador", START, 8);
    seed("email:antigo", START - 2000, 3);  // expired, yet only an accepted attempt may clear it
    const Strings before = attempts();
    EXPECT_ACCOUNT_ERROR(store.authenticate("JOGADOR", WRONG, "203.0.113.1"), "rate_limited", RATE_LIMITED);
    EXPECT_EQ(attempts(), before);
}

TEST_P(RateLimitTest, SuccessDoesNotLowerPeerBelowZeroAndKeepsWindowStart) {
    store.create("jogador", PASSWORD);
    seed("ip:local", START - 100, 0);
    advance(5);
    store.authenticate("jogador", PASSWORD);
    EXPECT_EQ(attempts(), Strings{"ip:local|" + std::to_string(START - 100) + "|0"});
}

TEST_P(RateLimitTest, LongLoginAndPeerAreCutForTheirBuckets) {
    const std::string login = std::string(300, 'a');
    const std::string peer = std::string(100, 'p') + std::string(50, 'q');
    expect_counted_refusal(" " + login + " ", peer);
    EXPECT_EQ(test::query(db_path, "SELECT length(bucket) FROM login_attempts ORDER BY bucket"),
              (Strings{std::to_string(6 + 254), std::to_string(3 + 128)}));
}

// What strangers' failures do to an account at an address it signed in
// from, and what the limits still refuse.
struct StrangerCase {
    const char* name;
    std::int64_t days_since_owner_signed_in;  // from HOME with the right password
    std::string seeded_bucket;                // filled to its limit before the owner's attempt
    int seeded_count;
    std::string owner_peer;  // where the owner tries with the right password
    std::string expected;    // "signed_in" or the error code
};

class StrangerLimitTest : public RateLimitBase<BooksCaseTest<StrangerCase>> {};

TEST_P(StrangerLimitTest, OwnerAtAKnownAddressIsCountedApart) {
    const StrangerCase& c = the_case();
    store.create("dona", PASSWORD);
    store.create("vizinho", PASSWORD);
    EXPECT_EQ(store.authenticate("dona", PASSWORD, "HOME").email, "dona");
    advance(c.days_since_owner_signed_in * 86400);
    seed(c.seeded_bucket, now.load(), c.seeded_count);
    std::string outcome = "signed_in";
    try {
        store.authenticate(" DONA ", PASSWORD, c.owner_peer);
    } catch (const AccountError& e) {
        outcome = e.code;
    }
    EXPECT_EQ(outcome, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrangerLimitTest,
    ::testing::Combine(test::BACKENDS,
                       ::testing::Values(
                           // Someone else's wrong passwords for the login do not lock its owner out of home...
                           StrangerCase{"login_bucket_full_at_home", 0, "email:dona", 8, "HOME", "signed_in"},
                           StrangerCase{"login_bucket_full_at_home_day_29", 29, "email:dona", 8, "HOME", "signed_in"},
                           // ...but they still stop the login from a new address, and home is forgotten after 30 days.
                           StrangerCase{"login_bucket_full_elsewhere", 0, "email:dona", 8, "CAFE", "rate_limited"},
                           StrangerCase{"login_bucket_full_at_home_day_31", 31, "email:dona", 8, "HOME",
                                        "rate_limited"},
                           // Forty failures from a shared address do not refuse accounts that use it...
                           StrangerCase{"address_full_at_home", 0, "ip:HOME", 40, "HOME", "signed_in"},
                           // ...and the owner's own bucket there still limits guessing from home.
                           StrangerCase{"own_bucket_full_at_home", 0, "known:dona\nHOME", 8, "HOME", "rate_limited"})),
    [](const auto& info) { return test::backend_name(std::get<0>(info.param)) + "_" + std::get<1>(info.param).name; });

TEST_P(RateLimitTest, AFullAddressStillRefusesAccountsThatNeverSignedInFromIt) {
    store.create("dona", PASSWORD);
    store.create("vizinho", PASSWORD);
    store.authenticate("dona", PASSWORD, "HOME");
    for (int i = 0; i < 39; ++i) expect_counted_refusal("ladrao" + std::to_string(i), "HOME");
    // Successes give their place back: the address counts only failures.
    store.authenticate("dona", PASSWORD, "HOME");
    expect_counted_refusal("ladrao-final", "HOME");
    EXPECT_ACCOUNT_ERROR(store.authenticate("vizinho", PASSWORD, "HOME"), "rate_limited", RATE_LIMITED);
    EXPECT_EQ(store.authenticate("dona", PASSWORD, "HOME").email, "dona");
    EXPECT_TRUE(store.signed_in_from("Dona", "HOME"));
    EXPECT_FALSE(store.signed_in_from("vizinho", "HOME"));
    EXPECT_FALSE(store.signed_in_from("dona", "CAFE"));
}

// Every connection this process opens pauses before each read of a
// rate-limit bucket, so a racer that read the count outside the writer's
// lock would see it before the other racer had counted.
int pause_before_bucket_read(unsigned, void*, void* statement, void*) {
    const std::string sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    if (sql.starts_with("SELECT") && sql.find("FROM login_attempts") != std::string::npos)
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    return 0;
}

int slow_bucket_reads(sqlite3* db, char**, const sqlite3_api_routines*) {
    return sqlite3_trace_v2(db, SQLITE_TRACE_STMT, pause_before_bucket_read, nullptr);
}

// Lets the racers go together. Not std::latch: MinGW's libstdc++ 12 waits on
// it with a condition variable and no re-check under its lock, so a wake-up
// that lands between the check and the wait is lost and the racer hangs.
class StartGate {
public:
    explicit StartGate(int count) : _left(count) {}
    void arrive_and_wait() {
        std::unique_lock lock(_mutex);
        if (--_left == 0) _open.notify_all();
        _open.wait(lock, [this] { return _left <= 0; });
    }

private:
    std::mutex _mutex;
    std::condition_variable _open;
    int _left;
};

// Two sign-ins race for the last free attempt of a login's bucket: exactly
// one of them gets through. On SQLite every read of a bucket is slowed; on
// PostgreSQL a third connection holds the bucket's row while both racers
// start, so a racer that read the count without locking the row would read
// it at once, before the other had counted.
TEST_P(RateLimitTest, RaceForLastAttemptLetsExactlyOneThrough) {
    // A second store object on its own connections, as a second server would hold.
    const AccountStore other(db_path, [this] { return static_cast<double>(now.load()); });
    const AccountStore* stores[2] = {&store, &other};
    for (const std::string login : {"corrida1", "corrida2"}) {
        seed("email:" + login, START, 7);
        StartGate start(2);
        std::vector<std::string> outcomes(2);
        std::vector<std::thread> racers;
        std::shared_ptr<store::Connection> holder;
        if (on_postgresql()) {
            holder = store::open_source(db_path)->connect();
            holder->begin(false, store::Durability::full);
            holder->run("SELECT count FROM login_attempts WHERE bucket = $1 FOR UPDATE", {"email:" + login});
        } else {
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(slow_bucket_reads));
        }
        for (int i = 0; i < 2; ++i) {
            racers.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    stores[i]->authenticate(login, WRONG, "peer" + std::to_string(i));
                    outcomes[static_cast<std::size_t>(i)] = "signed_in";
                } catch (const AccountError& e) {
                    outcomes[static_cast<std::size_t>(i)] = e.code;
                } catch (const std::exception& e) {
                    outcomes[static_cast<std::size_t>(i)] = e.what();
                }
            });
        }
        if (holder) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            holder->commit();
        }
        for (auto& racer : racers) racer.join();
        if (!holder) sqlite3_reset_auto_extension();
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (Strings{"invalid_credentials", "rate_limited"})) << login;
        EXPECT_EQ(test::query(db_path, "SELECT count FROM login_attempts WHERE bucket = 'email:" + login + "'"),
                  Strings{"8"});
    }
}

}  // namespace
}  // namespace wvl::accounts
