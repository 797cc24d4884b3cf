// The sign-in queue's order and shares, step by step: who runs, who waits,
// who is turned away, and who gets the next free worker.

#include "server/party/sign_in_queue.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace wvl::party {
namespace {

using Entry = SignInQueue::Entry;

SignInQueueSettings settings(int workers, std::size_t per_account = 2, std::size_t per_address = 8) {
    return SignInQueueSettings{workers, per_account, per_address, 60.0};
}

TEST(SignInQueue, OneLoginOrOneAddressGetsNoMoreThanItsShare) {
    SignInQueue queue(settings(1, 2, 3));
    EXPECT_EQ(queue.enter(1, "ana", "10.0.0.1", true), Entry::run);
    EXPECT_EQ(queue.enter(2, "ana", "10.0.0.1", true), Entry::wait);
    // Her third is over her login's share, from any address.
    EXPECT_EQ(queue.enter(3, "ana", "10.0.0.1", true), Entry::busy);
    EXPECT_EQ(queue.enter(4, "ana", "10.0.0.9", false), Entry::busy);
    // Her address has room for one more login, then none.
    EXPECT_EQ(queue.enter(5, "bia", "10.0.0.1", false), Entry::wait);
    EXPECT_EQ(queue.enter(6, "caio", "10.0.0.1", false), Entry::busy);
    EXPECT_EQ(queue.enter(7, "caio", "10.0.0.2", false), Entry::wait);
    // A sign-in that gave up frees its place in both shares.
    queue.withdraw(2);
    EXPECT_EQ(queue.enter(8, "ana", "10.0.0.1", true), Entry::wait);
    EXPECT_EQ(queue.waiting(), 3u);
}

TEST(SignInQueue, AFreeWorkerGoesToKnownLoginsFirstThenToWhoeverHasLeastRunning) {
    SignInQueue queue(settings(2, 3));
    EXPECT_EQ(queue.enter(1, "ana", "10.0.0.1", true), Entry::run);
    EXPECT_EQ(queue.enter(2, "ana", "10.0.0.1", true), Entry::run);
    EXPECT_EQ(queue.enter(3, "ana", "10.0.0.1", true), Entry::wait);
    EXPECT_EQ(queue.enter(4, "zed", "10.0.0.7", false), Entry::wait);
    EXPECT_EQ(queue.enter(5, "bia", "10.0.0.2", true), Entry::wait);
    // Bia came after Ana's third, but Ana still has a derivation running.
    EXPECT_EQ(queue.finished(1, 0.1), std::vector<SignInQueue::Ticket>{5});
    // Then Ana's third (known) before the stranger who came before it.
    EXPECT_EQ(queue.finished(2, 0.1), std::vector<SignInQueue::Ticket>{3});
    EXPECT_EQ(queue.finished(5, 0.1), std::vector<SignInQueue::Ticket>{4});
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_EQ(queue.running(), 2);
}

// Among sign-ins of equal rank (known or not alike, as many derivations of
// their account and of their address running), the oldest gets the worker,
// however many of other ranks wait beside them.
struct EqualRankCase {
    const char* name;
    bool known;
    // Who else waits, between the two of equal rank: Bia (ticket 3) came
    // first and Caio (ticket 6) last.
    std::vector<std::tuple<SignInQueue::Ticket, const char*, const char*, bool>> others;
};

void PrintTo(const EqualRankCase& c, std::ostream* os) { *os << c.name; }

class EqualRankTest : public testing::TestWithParam<EqualRankCase> {};

TEST_P(EqualRankTest, TheOldestGetsTheFreeWorkerFirst) {
    const auto& c = GetParam();
    SignInQueue queue(settings(2, 3, 8));
    // Zed's derivation keeps running throughout.
    ASSERT_EQ(queue.enter(1, "zed", "10.0.0.9", c.known), Entry::run);
    ASSERT_EQ(queue.enter(2, "yan", "10.0.0.8", c.known), Entry::run);
    ASSERT_EQ(queue.enter(3, "bia", "10.0.0.2", c.known), Entry::wait);
    for (const auto& [ticket, login, address, known] : c.others)
        ASSERT_EQ(queue.enter(ticket, login, address, known), Entry::wait);
    ASSERT_EQ(queue.enter(6, "caio", "10.0.0.3", c.known), Entry::wait);
    EXPECT_EQ(queue.finished(2, 0.1), std::vector<SignInQueue::Ticket>{3});
    EXPECT_EQ(queue.finished(3, 0.1), std::vector<SignInQueue::Ticket>{6});
}

INSTANTIATE_TEST_SUITE_P(
    Table, EqualRankTest,
    testing::Values(EqualRankCase{"strangers", false, {}}, EqualRankCase{"known", true, {}},
                    EqualRankCase{"known_before_a_stranger", true, {{4, "dora", "10.0.0.4", false}}},
                    EqualRankCase{"before_an_account_running", false, {{4, "zed", "10.0.0.5", false}}},
                    EqualRankCase{"before_an_address_running", true, {{4, "edu", "10.0.0.9", true}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SignInQueue, AnExpectedWaitPastTheBoundTurnsASignInAwayAndSkippedWorkLeavesTheAverage) {
    SignInQueue queue(SignInQueueSettings{1, 10, 100, 0.9});
    EXPECT_EQ(queue.enter(1, "a", "10.0.0.1", false), Entry::run);
    // 0.5 s a derivation: the first to wait expects 0.5 s, the next 1 s.
    EXPECT_EQ(queue.enter(2, "b", "10.0.0.2", false), Entry::wait);
    EXPECT_EQ(queue.enter(3, "c", "10.0.0.3", false), Entry::busy);
    // A known login counts only the known ones ahead of it.
    EXPECT_EQ(queue.enter(4, "d", "10.0.0.4", true), Entry::wait);
    EXPECT_EQ(queue.skipped(1), std::vector<SignInQueue::Ticket>{4});
    EXPECT_DOUBLE_EQ(queue.derivation_seconds(), 0.5);
    EXPECT_EQ(queue.finished(4, 1.5), std::vector<SignInQueue::Ticket>{2});
    EXPECT_DOUBLE_EQ(queue.derivation_seconds(), 0.7);
}

}  // namespace
}  // namespace wvl::party
