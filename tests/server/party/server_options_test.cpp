/*
 * Checks how a list of command-line arguments becomes a ServerCommand, without starting a server.
 * The table test sends each list through parse_server_command, then either expects UsageError or
 * compares the listen address, port and local flag. The second test reads the other fields, both
 * as given and as they stand when their option is absent. Each parse starts from its own argument
 * list, so the cases share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "server/tools/server_options.h"

namespace wvl::party {
namespace {

// The defaults let a row leave off its tail: {"--listen", "::1"} names just the address and so
// expects port 8765 and no local flag.
struct CommandCase {
    std::vector<std::string> args;
    std::string address;  // listen_address of the result; empty when refused
    int port = 8765;
    bool local = false;
};

class ServerCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ServerCommandTest, ReadsTheCommandLine) {
    const auto& c = GetParam();
    if (c.address.empty()) {
        EXPECT_THROW(parse_server_command(c.args), UsageError);
        return;
    }
    ServerCommand command = parse_server_command(c.args);
    EXPECT_EQ(listen_address(command), c.address);
    EXPECT_EQ(command.port, c.port);
    EXPECT_EQ(command.local, c.local);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServerCommandTest,
    ::testing::Values(
        CommandCase{{}, "0.0.0.0"}, CommandCase{{"--local"}, "127.0.0.1", 8765, true},
        CommandCase{{"--listen", "10.0.0.5"}, "10.0.0.5"}, CommandCase{{"--listen", "10.0.0.5:9000"}, "10.0.0.5", 9000},
        CommandCase{{"--listen", "::1"}, "::1"},
        CommandCase{{"--local", "--listen", "127.0.0.2"}, "127.0.0.2", 8765, true},
        CommandCase{{"--local", "--listen", "10.0.0.5"}, ""}, CommandCase{{"--listen", "nowhere"}, ""},
        CommandCase{{"--listen", "10.0.0.5:99999"}, ""}, CommandCase{{"--db"}, ""},
        CommandCase{{"--demo"}, "127.0.0.1", 8765, true},
        CommandCase{{"--demo", "--listen", "127.0.0.1:18765"}, "127.0.0.1", 18765, true},
        CommandCase{{"--demo", "--listen", "10.0.0.5"}, ""}, CommandCase{{"--demo", "--db", "/tmp/a.db"}, ""},
        CommandCase{{"--verbose"}, ""}, CommandCase{{"--waiting-per-address", "0"}, ""},
        CommandCase{{"--metrics", "localhost:9100"}, ""}, CommandCase{{"--metrics", "127.0.0.1:70000"}, ""},
        CommandCase{{"--waiting-per-address", "-3"}, ""}, CommandCase{{"--waiting-per-address", "12x"}, ""},
        // The PostgreSQL password never on the command line; one database only.
        CommandCase{{"--database", "postgresql://warvel:segredo@db/warvel"}, ""},
        CommandCase{{"--database", "postgresql://db/warvel?password=segredo"}, ""},
        CommandCase{{"--db", "/tmp/a.db", "--database", "warvel"}, ""},
        CommandCase{{"--demo", "--database", "warvel"}, ""},
        CommandCase{{"--database", "postgresql://db.example/warvel?sslmode=verify-full"}, "0.0.0.0"},
        CommandCase{{"--trusted-proxy", "10.0.0.7,fd00::/8"}, "0.0.0.0"}, CommandCase{{"--trusted-proxy"}, ""},
        CommandCase{{"--trusted-proxy", "haproxy.local"}, ""}, CommandCase{{"--trusted-proxy", "10.0.0.0/33"}, ""},
        // Nodes of one service share their parties in PostgreSQL.
        CommandCase{{"--database", "warvel", "--bus", "redis://127.0.0.1", "--node", "n1"}, "0.0.0.0"},
        CommandCase{{"--bus", "redis://127.0.0.1"}, ""}, CommandCase{{"--db", "/tmp/a.db", "--bus", "redis://r"}, ""},
        CommandCase{{"--database", "warvel", "--node", "n1"}, ""}, CommandCase{{"--demo", "--bus", "redis://r"}, ""}));

TEST(ServerCommand, KeepsTheDatabaseAndTheUpdateChannel) {
    ServerCommand command = parse_server_command({"--db", "/srv/warvel/accounts.db", "--update-dir",
                                                  "/srv/warvel/updates", "--update-base", "https://127.0.0.1:8766/"});
    EXPECT_EQ(command.db, "/srv/warvel/accounts.db");
    // One field serves both databases: `--db` leaves a file path in it, while a bare `--database`
    // name is turned into a connection URI that names a service.
    EXPECT_EQ(parse_server_command({"--database", "warvel"}).db, "postgresql:///?service=warvel");
    EXPECT_EQ(command.update_dir, "/srv/warvel/updates");
    EXPECT_EQ(command.update_base, "https://127.0.0.1:8766/");
    // This command line gave no such option, so 64 is the default, as are the 30 seconds and 0
    // threads below.
    EXPECT_EQ(command.waiting_per_address, 64u);
    EXPECT_EQ(parse_server_command({"--waiting-per-address", "256"}).waiting_per_address, 256u);
    EXPECT_EQ(command.restart_quiet_seconds, 30);
    // Zero is a valid value here, unlike for `--waiting-per-address`, where the table expects it
    // to be refused.
    EXPECT_EQ(parse_server_command({"--restart-quiet", "0"}).restart_quiet_seconds, 0);
    EXPECT_TRUE(command.metrics_address.empty());
    EXPECT_EQ(command.threads, 0);
    EXPECT_EQ(parse_server_command({"--threads", "4"}).threads, 4);
    EXPECT_TRUE(command.trusted_proxies.empty());
    const ServerCommand behind = parse_server_command({"--trusted-proxy", "10.0.1.0/24"});
    EXPECT_TRUE(behind.trusted_proxies.contains(asio::ip::make_address("10.0.1.9")));
    EXPECT_FALSE(behind.trusted_proxies.contains(asio::ip::make_address("10.0.2.9")));
    // A port alone means loopback. The brackets keep an IPv6 address's colons apart from the
    // port's and are gone from the stored address: "[::1]:9101" gives "::1" and 9101.
    for (auto [given, address, port] :
         {std::tuple{"9100", "127.0.0.1", 9100}, {"0.0.0.0:9100", "0.0.0.0", 9100}, {"[::1]:9101", "::1", 9101}}) {
        const ServerCommand metrics = parse_server_command({"--metrics", given});
        EXPECT_EQ(metrics.metrics_address, address) << given;
        EXPECT_EQ(metrics.metrics_port, port) << given;
    }
}

}  // namespace
}  // namespace wvl::party
