#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/session/client_config.h"

namespace wvl {
namespace {

ClientConfig record(char fill, std::int64_t generation) {
    ClientConfig c;
    c.player_name = std::string(200, fill);
    c.account_email = std::string(100, fill);
    c.account_password = std::string(50, fill);
    c.generation = generation;
    c.server_host = "not forced";  // get_config must override these three
    c.server_port = 1;
    c.auth_mode = "legacy";
    c.party = fill == 'a' ? PartyRequest::join("ABCD2345") : PartyRequest::lobby();
    return c;
}

// Every copy handed to the network thread is one whole record, never a mix of
// two, while the GUI thread keeps replacing and changing it.
TEST(ConfigStore, GetConfigReturnsWholeCopiesUnderConcurrentChanges) {
    ConfigStore store(record('a', 0));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (std::int64_t i = 1; i <= 20000; ++i) {
            if (i % 2) store.replace(record(i % 4 == 1 ? 'b' : 'a', i));
            else store.modify([&](ClientConfig& c) { c = record(c.player_name[0] == 'a' ? 'b' : 'a', i); });
        }
        done = true;
    });
    long copies = 0;
    while (!done || copies < 1000) {
        ClientConfig copy = store.get_config();
        char fill = copy.player_name.front();
        ASSERT_EQ(copy.player_name, std::string(200, fill));
        ASSERT_EQ(copy.account_email, std::string(100, fill));
        ASSERT_EQ(copy.account_password, std::string(50, fill));
        ASSERT_EQ(copy.party.action, fill == 'a' ? "join" : "lobby");
        ASSERT_EQ(copy.server_host, std::string(DEFAULT_SERVER));
        ASSERT_EQ(copy.server_port, 8765);
        ASSERT_EQ(copy.auth_mode, "accounts");
        ++copies;
    }
    writer.join();
    EXPECT_EQ(store.record().generation, 20000);
    EXPECT_EQ(store.record().server_host, "not forced");  // the record itself is untouched
}

}  // namespace
}  // namespace wvl
