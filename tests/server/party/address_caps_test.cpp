// How clients are counted per address: the key an address counts under, and
// the address caps' two allowances, step by step.

#include <gtest/gtest.h>

#include "server/party/address_caps.h"
#include "server/party/address_key.h"
#include "server/party/sign_in_queue.h"

namespace wvl::party {
namespace {

struct KeyCase {
    const char* address;
    const char* key;
};

class AddressKeyTest : public testing::TestWithParam<KeyCase> {};

TEST_P(AddressKeyTest, CountsIpv6ByItsSlash64AndMappedIpv4AsIpv4) {
    EXPECT_EQ(address_key(GetParam().address), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AddressKeyTest,
    testing::Values(KeyCase{"192.0.2.7", "192.0.2.7"}, KeyCase{"::ffff:192.0.2.7", "192.0.2.7"},
                    KeyCase{"::FFFF:c000:0207", "192.0.2.7"}, KeyCase{"2001:db8:0:7::1", "2001:db8:0:7::/64"},
                    KeyCase{"2001:db8:0:7:a:b:c:d", "2001:db8:0:7::/64"},
                    KeyCase{"2001:0DB8:0000:0007:ffff:0:0:1", "2001:db8:0:7::/64"},
                    KeyCase{"fe80::1%eth0", "fe80:0:0:0::/64"}, KeyCase{"::1", "0:0:0:0::/64"},
                    KeyCase{"::", "0:0:0:0::/64"}, KeyCase{"64:ff9b::192.0.2.7", "64:ff9b:0:0::/64"},
                    // Not addresses: each is its own key.
                    KeyCase{"?", "?"}, KeyCase{"", ""}, KeyCase{"1.2.3", "1.2.3"}, KeyCase{"1.2.3.256", "1.2.3.256"},
                    KeyCase{"1::2::3", "1::2::3"}, KeyCase{"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9"},
                    KeyCase{"12345::", "12345::"}, KeyCase{"1.2.3.4::", "1.2.3.4::"}),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(AddressCaps, OneSlash64AndAMappedAddressShareTheirAddressesCap) {
    AddressCaps caps(2);
    EXPECT_EQ(caps.admit("2001:db8:0:7::1"), AddressCaps::Admit::served);
    EXPECT_EQ(caps.admit("2001:db8:0:7::2"), AddressCaps::Admit::served);
    EXPECT_EQ(caps.admit("2001:db8:0:7:ffff::3"), AddressCaps::Admit::vouched_only);
    EXPECT_EQ(caps.admit("2001:db8:0:8::1"), AddressCaps::Admit::served) << "the next /64 is another client";
    EXPECT_EQ(caps.admit("::ffff:192.0.2.7"), AddressCaps::Admit::served);
    EXPECT_EQ(caps.admit("192.0.2.7"), AddressCaps::Admit::served);
    EXPECT_EQ(caps.waiting("::ffff:192.0.2.7"), 2u);
    caps.release("2001:db8:0:7::9", AddressCaps::Admit::served);
    EXPECT_EQ(caps.waiting("2001:db8:0:7::1"), 2u);
    EXPECT_EQ(caps.addresses(), 3u);
}

// A connection taken on the known players' allowance gives back that
// allowance when it ends; the strangers' places stay as full as they were.
TEST(AddressCaps, AConnectionOnTheKnownAllowanceFreesThatAllowanceAndNoStrangersPlace) {
    AddressCaps caps(2);
    const std::string nat = "198.51.100.4";
    ASSERT_EQ(caps.admit(nat), AddressCaps::Admit::served);
    ASSERT_EQ(caps.admit(nat), AddressCaps::Admit::served);
    ASSERT_EQ(caps.admit(nat), AddressCaps::Admit::vouched_only);
    ASSERT_EQ(caps.admit(nat), AddressCaps::Admit::vouched_only);
    ASSERT_EQ(caps.admit(nat), AddressCaps::Admit::refused);
    caps.release(nat, AddressCaps::Admit::vouched_only);
    EXPECT_EQ(caps.waiting(nat), 3u);
    EXPECT_EQ(caps.admit(nat), AddressCaps::Admit::vouched_only) << "its own allowance is free again";
    EXPECT_EQ(caps.admit(nat), AddressCaps::Admit::refused) << "and no stranger's place was";
    // A refused one never counted, so it frees nothing.
    caps.release(nat, AddressCaps::Admit::refused);
    EXPECT_EQ(caps.waiting(nat), 4u);
    caps.release(nat, AddressCaps::Admit::served);
    EXPECT_EQ(caps.admit(nat), AddressCaps::Admit::served);
}

TEST(SignInQueue, AddressesOfOneSlash64ShareOneAddressesShare) {
    SignInQueue queue(SignInQueueSettings{1, 2, 2, 60.0});
    EXPECT_EQ(queue.enter(1, "ana", "2001:db8:0:7::1", false), SignInQueue::Entry::run);
    EXPECT_EQ(queue.enter(2, "bia", "2001:db8:0:7::2", false), SignInQueue::Entry::wait);
    EXPECT_EQ(queue.enter(3, "caio", "2001:db8:0:7::3", false), SignInQueue::Entry::busy);
    EXPECT_EQ(queue.enter(4, "caio", "2001:db8:0:8::3", false), SignInQueue::Entry::wait);
    EXPECT_EQ(queue.enter(5, "dora", "::ffff:192.0.2.7", false), SignInQueue::Entry::wait);
    EXPECT_EQ(queue.enter(6, "edu", "192.0.2.7", false), SignInQueue::Entry::wait);
    EXPECT_EQ(queue.enter(7, "fabi", "192.0.2.7", false), SignInQueue::Entry::busy);
}

}  // namespace
}  // namespace wvl::party
