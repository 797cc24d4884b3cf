#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "server/account_store.h"
#include "tests/server/store_fixture.h"

namespace wvl::accounts {
namespace {

using test::execute;
using test::StoreTest;
using Strings = std::vector<std::string>;

const std::string PASSWORD = "senha-forte-2024";
const std::string WRONG = "senha-errada-2024";
const std::string RATE_LIMITED = "Muitas tentativas. Aguarde até 15 minutos.";

class RateLimitTest : public StoreTest {
protected:
    // Puts a bucket in the table as if earlier attempts had filled it.
    void seed(const std::string& bucket, std::int64_t window_start, int count) {
        execute(db_path, "INSERT INTO login_attempts VALUES ('" + bucket + "', " + std::to_string(window_start) + ", " +
                             std::to_string(count) + ")");
    }
    // Runs a sign-in that must pass the rate-limit step and fail afterwards.
    void expect_counted_refusal(const std::string& login, const std::string& peer = "local") {
        EXPECT_ACCOUNT_ERROR(store.authenticate(login, WRONG, peer), "invalid_credentials", "Login ou senha incorretos.");
    }
};

TEST_F(RateLimitTest, NinthAttemptForLoginIsRefusedUntilWindowEndsOrSuccess) {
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

TEST_F(RateLimitTest, PeerBucketFillsAtFortyAcrossLoginNames) {
    seed("ip:198.51.100.9", START, 38);  // 38 earlier attempts from this peer
    advance(899);
    expect_counted_refusal("primeiro", "198.51.100.9");
    expect_counted_refusal("segundo", "198.51.100.9");
    EXPECT_ACCOUNT_ERROR(store.authenticate("terceiro", WRONG, "198.51.100.9"), "rate_limited", RATE_LIMITED);
    // Another peer and the same login names are not held back by that bucket.
    expect_counted_refusal("terceiro", "198.51.100.10");
}

TEST_F(RateLimitTest, RefusedAttemptLeavesTableAsItWas) {
    seed("email:jogador", START, 8);
    seed("email:antigo", START - 2000, 3);  // expired, yet only an accepted attempt may clear it
    const Strings before = attempts();
    EXPECT_ACCOUNT_ERROR(store.authenticate("JOGADOR", WRONG, "203.0.113.1"), "rate_limited", RATE_LIMITED);
    EXPECT_EQ(attempts(), before);
}

TEST_F(RateLimitTest, SuccessDoesNotLowerPeerBelowZeroAndKeepsWindowStart) {
    store.create("jogador", PASSWORD);
    seed("ip:local", START - 100, 0);
    advance(5);
    store.authenticate("jogador", PASSWORD);
    EXPECT_EQ(attempts(), Strings{"ip:local|" + std::to_string(START - 100) + "|0"});
}

TEST_F(RateLimitTest, LongLoginAndPeerAreCutForTheirBuckets) {
    const std::string login = std::string(300, 'a');
    const std::string peer = std::string(100, 'p') + std::string(50, 'q');
    expect_counted_refusal(" " + login + " ", peer);
    EXPECT_EQ(test::query(db_path, "SELECT length(bucket) FROM login_attempts ORDER BY bucket"),
              (Strings{std::to_string(6 + 254), std::to_string(3 + 128)}));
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

// Two sign-ins race for the last free attempt of a login's bucket: exactly
// one of them gets through.
TEST_F(RateLimitTest, RaceForLastAttemptLetsExactlyOneThrough) {
    // A second store object on the same file, as a second server process would hold.
    const AccountStore other(db_path, [this] { return static_cast<double>(now.load()); });
    const AccountStore* stores[2] = {&store, &other};
    for (const std::string login : {"corrida1", "corrida2"}) {
        seed("email:" + login, START, 7);
        std::latch start(2);
        std::vector<std::string> outcomes(2);
        std::vector<std::thread> racers;
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(slow_bucket_reads));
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
        for (auto& racer : racers) racer.join();
        sqlite3_reset_auto_extension();
        std::sort(outcomes.begin(), outcomes.end());
        EXPECT_EQ(outcomes, (Strings{"invalid_credentials", "rate_limited"})) << login;
        EXPECT_EQ(test::query(db_path, "SELECT count FROM login_attempts WHERE bucket = 'email:" + login + "'"),
                  Strings{"8"});
    }
}

}  // namespace
}  // namespace wvl::accounts
