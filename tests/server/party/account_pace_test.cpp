// Sign-ins per account: a burst, then a steady pace, tokens included.

#include <gtest/gtest.h>

#include "server/party/pacing.h"
#include "tests/server/party/server_fixture.h"

namespace wvl::test {
namespace {

using AccountPaceTest = ServerFixture;

TEST(KeyedRate, EachKeyHasItsOwnBucketAndIdleKeysAreForgotten) {
    party::KeyedRate rate(1, 2);  // one a second, two of room
    EXPECT_TRUE(rate.admit("a", 0));
    EXPECT_TRUE(rate.admit("a", 0));
    EXPECT_FALSE(rate.admit("a", 500));
    EXPECT_TRUE(rate.admit("b", 500));
    EXPECT_TRUE(rate.admit("a", 1500));
    EXPECT_FALSE(rate.admit("a", 1600));
    EXPECT_EQ(rate.keys(), 2u);
    // Both buckets have long filled again: a fresh key is all that is kept.
    EXPECT_TRUE(rate.admit("c", 60000));
    EXPECT_EQ(rate.keys(), 1u);
}

Json sign_in(int port, const Json& auth) {
    RawClient raw(port);
    if (!raw.connect()) return nullptr;
    raw.send(auth);
    return raw.read();
}

TEST_F(AccountPaceTest, TokenSignInsPastTheBurstAreRefusedAndLoggedOnceWithACount) {
    _options.account_sign_in_burst = 5;
    _options.account_sign_ins_per_minute = 1;
    _options.account_pace_log = std::chrono::milliseconds(1000);
    start_server();
    const Json first = sign_in(port(), RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, CREATE.to_json()));
    ASSERT_EQ(first["type"], "ready") << first;
    // A client's loop of "sign in by token, create a party, leave".
    Json again = RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, CREATE.to_json());
    again["resume_token"] = first["resume_token"];
    int ready = 1, refused = 0;
    for (int turn = 0; turn < 12; ++turn) {
        const Json answer = sign_in(port(), again);
        if (answer["type"] == "ready") {
            ++ready;
        } else {
            EXPECT_EQ(answer["code"], "rate_limited") << answer;
            ++refused;
        }
    }
    EXPECT_EQ(ready, 5);
    EXPECT_EQ(refused, 8);
    // The first refusal is logged; the rest are counted on one line later.
    std::size_t pace_lines = 0, refusal_lines = 0;
    for (const auto& line : server_log()) {
        pace_lines += line.find("faster than the pace: refused") != std::string::npos;
        refusal_lines += line.find("refused: rate_limited") != std::string::npos;
    }
    EXPECT_EQ(pace_lines, 1u);
    EXPECT_EQ(refusal_lines, 0u);
    EXPECT_TRUE(logged("faster than the pace: 7 more refused", std::chrono::seconds(5)));
    // Another account is not held back by Ana's pace, and a password does not dodge it.
    EXPECT_EQ(sign_in(port(), RawClient::auth("Bia", BIA_LOGIN, BIA_PASSWORD, LOBBY))["type"], "ready");
    EXPECT_EQ(sign_in(port(), RawClient::auth("Ana", ANA_LOGIN, ANA_PASSWORD, LOBBY))["code"], "rate_limited");
}

}  // namespace
}  // namespace wvl::test
