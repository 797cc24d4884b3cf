// Leases between two nodes on a real redis-server: one holds and renews, the
// other waits; a holder that stops (its loop blocked, as under kill -STOP)
// loses the lease to the other, is told when it wakes, and never takes back
// or deletes its successor's key.

#include "server/bus/lease.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <future>
#include <map>
#include <mutex>

#include "tests/server/bus/bus_node.h"
#include "tests/server/bus/redis_fixture.h"

namespace wvl::bus {
namespace {

using namespace std::chrono_literals;
using test::BusNode;
using test::eventually;

struct Acquired {
    bool held = false;
    std::string error;
};

Acquired acquire(Lease& lease) {
    auto promise = std::make_shared<std::promise<Acquired>>();
    auto result = promise->get_future();
    lease.acquire([promise](bool held, std::string error) { promise->set_value({held, std::move(error)}); });
    return result.get();
}

std::vector<LeaseHolder> holders(BusNode& node, const std::string& pattern) {
    auto promise = std::make_shared<std::promise<std::vector<LeaseHolder>>>();
    auto result = promise->get_future();
    read_leases(*node.bus, pattern, [promise](std::vector<LeaseHolder> found, std::string error) {
        EXPECT_EQ(error, "");
        promise->set_value(std::move(found));
    });
    return result.get();
}

TEST(LeaseTest, AStoppedHolderLosesItsLeaseToAnotherNodeAndIsToldWhenItWakes) {
    auto& redis = test::shared_redis();
    BusNode a(redis.address(), "node-a");
    BusNode b(redis.address(), "node-b");
    ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }));
    // Lifetimes long enough that a loaded machine (the sanitizer runs) still
    // renews in time.
    const LeaseOptions options{1000ms, 200ms};
    std::atomic<int> a_lapsed{0};
    Lease on_a(*a.bus, "warvel:lease1:node", options, [&] { ++a_lapsed; });
    Lease on_b(*b.bus, "warvel:lease1:node", options);
    std::mutex mutex;
    std::vector<LeaseHolder> lapsed_seen;
    LeaseWatch watch(*b.bus, "warvel:lease1:*", 100ms, [&](const LeaseHolder& last) {
        std::lock_guard lock(mutex);
        lapsed_seen.push_back(last);
    });

    ASSERT_TRUE(acquire(on_a).held);
    EXPECT_EQ(on_a.state(), LeaseState::held);
    const Acquired taken = acquire(on_b);
    EXPECT_FALSE(taken.held);
    EXPECT_EQ(taken.error, "");
    const auto seen = holders(b, "warvel:lease1:*");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].key, "warvel:lease1:node");
    EXPECT_EQ(seen[0].holder, "node-a");
    EXPECT_GT(seen[0].remaining, 0ms);
    EXPECT_LE(seen[0].remaining, 1000ms);

    // Renewed: two lifetimes on, still A's, and never old.
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(on_a.state(), LeaseState::held);
    EXPECT_LT(on_a.age(), 1000ms);
    EXPECT_FALSE(acquire(on_b).held);
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(lapsed_seen.empty());
    }

    // A's loop stops until B holds the lease: no renewal goes out.
    std::promise<void> blocked;
    std::promise<void> release_a;
    auto a_wakes = release_a.get_future().share();
    asio::post(a.io, [&blocked, a_wakes] {
        blocked.set_value();
        a_wakes.wait();
    });
    blocked.get_future().wait();
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return acquire(on_b).held; }, 3000ms));
    // Not before its last renewal's lifetime ended.
    EXPECT_GE(std::chrono::steady_clock::now() - stopped_at, 700ms);
    // A's own clock already says lapsed, before its loop runs again.
    EXPECT_EQ(on_a.state(), LeaseState::lapsed);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return !lapsed_seen.empty();
    }));
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(lapsed_seen.size(), 1u);
        EXPECT_EQ(lapsed_seen[0].holder, "node-a");
    }
    EXPECT_EQ(a_lapsed, 0);

    // A wakes: told once, and B's lease stays B's.
    release_a.set_value();
    ASSERT_TRUE(eventually([&] { return a_lapsed == 1; }));
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(a_lapsed, 1);
    EXPECT_EQ(on_a.state(), LeaseState::lapsed);
    const auto after = holders(a, "warvel:lease1:*");
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].holder, "node-b");

    // B gives it up; A may hold it again, as a new holding.
    std::promise<void> released;
    on_b.release([&] { released.set_value(); });
    released.get_future().wait();
    EXPECT_EQ(on_b.state(), LeaseState::not_held);
    EXPECT_TRUE(acquire(on_a).held);
    EXPECT_EQ(on_a.state(), LeaseState::held);
}

// The key taken over behind the holder's back (an operator, a node with a
// fast clock): the holder's renewal finds it gone at once, and its release
// leaves the new holder's key alone.
TEST(LeaseTest, AHolderNeverRenewsOrDeletesAKeyThatIsNoLongerItsOwn) {
    auto& redis = test::shared_redis();
    BusNode a(redis.address(), "node-a");
    BusNode b(redis.address(), "node-b");
    ASSERT_TRUE(eventually([&] { return a.connected() && b.connected(); }));
    const auto overwrite = [&](const std::string& key) {
        std::promise<void> done;
        b.bus->command({"SET", key, "node-b", "PX", "60000"}, [&](Outcome) { done.set_value(); });
        done.get_future().wait();
    };

    std::atomic<int> lapsed{0};
    Lease renewed(*a.bus, "warvel:lease2:renewed", {5000ms, 100ms}, [&] { ++lapsed; });
    ASSERT_TRUE(acquire(renewed).held);
    overwrite("warvel:lease2:renewed");
    // Told at the next renewal, long before its lifetime would end.
    ASSERT_TRUE(eventually([&] { return lapsed == 1; }, 2000ms));
    EXPECT_EQ(renewed.state(), LeaseState::lapsed);

    // Never renewed: a one-off claim, still held by A's clock when released.
    Lease claim(*a.bus, "warvel:lease2:claim", {5000ms, 0ms});
    ASSERT_TRUE(acquire(claim).held);
    overwrite("warvel:lease2:claim");
    std::promise<void> released;
    claim.release([&] { released.set_value(); });
    released.get_future().wait();
    std::map<std::string, std::string> seen;
    for (const LeaseHolder& holder : holders(a, "warvel:lease2:*")) seen[holder.key] = holder.holder;
    EXPECT_EQ(seen["warvel:lease2:renewed"], "node-b");
    EXPECT_EQ(seen["warvel:lease2:claim"], "node-b");
}

}  // namespace
}  // namespace wvl::bus
