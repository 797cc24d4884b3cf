/*
 * Checks the linkcheck tool at two levels: its option parser and the settings made from the
 * options are called directly, and the built program is run through a shell against a server
 * double. The program test reads standard output as one JSON record per line and then looks at
 * what the double received. SIGTERM has to end the run with exit code 0 and a single leave as the
 * last line sent.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

#include <sys/wait.h>

#include "core/platform/system.h"
#include "link/tools/linkcheck_options.h"
#include "protocol/wire.h"
#include "tests/support/party_server_double.h"
#include "tests/support/test_pki.h"

namespace wvl {
namespace {

TEST(LinkcheckOptions, ReadsTheCommandLine) {
    auto options = parse_linkcheck_options(
        {"--name", "João", "--login", "ana", "--party", "join:abcd-2345", "--server", "127.0.0.1", "--seconds", "2.5"});
    EXPECT_EQ(options.name, "João");
    EXPECT_EQ(options.seconds, 2.5);
    LinkSettings config = linkcheck_settings(options, "pw");
    // The code is normalised on the way: abcd-2345 loses its dash and becomes ABCD2345.
    EXPECT_EQ(config.party, PartyRequest::join("ABCD2345"));
    EXPECT_EQ(config.server_host, "127.0.0.1");
    EXPECT_EQ(config.server_port, 8765);
    EXPECT_EQ(config.password, "pw");

    auto create = linkcheck_settings(
        parse_linkcheck_options({"--name", "a", "--login", "b", "--party", "create:Aurera:TOTEM"}), "pw");
    EXPECT_EQ(create.party.action, "create");
    // The command line carries no request id, so one is generated; only its form can be checked.
    EXPECT_TRUE(is_hex32(create.party.request_id));
    EXPECT_EQ(create.party.hunt, "TOTEM");
}

TEST(LinkcheckOptions, RefusesBadCommandLines) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--name", "a"},
        {"--login", "b"},
        {"--name", "a", "--login", "b", "--password", "x"},
        {"--name", "a", "--login", "b", "--seconds", "ten"},
        {"--name", "a", "--login", "b", "--seconds", "-1"},
        {"--name", "a", "--login", "b", "--frobnicate", "1"},
        {"--name", "a", "--login"},
    };
    for (const auto& arguments : bad) EXPECT_THROW(parse_linkcheck_options(arguments), std::invalid_argument);
    auto party = [](const char* text) {
        return linkcheck_settings(parse_linkcheck_options({"--name", "a", "--login", "b", "--party", text}), "pw");
    };
    // A malformed code is a ValidationError, while an unknown or incomplete form of --party is an
    // invalid_argument.
    EXPECT_THROW(party("join:XYZ"), ValidationError);
    EXPECT_THROW(party("create:only-world"), std::invalid_argument);
    EXPECT_THROW(party("somewhere"), std::invalid_argument);
}

// Runs the tool in a shell and returns its standard output and exit code.
std::pair<std::string, int> run_shell(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose waits for the shell to end; a shell killed by a signal has no exit code and is
    // reported as -1.
    int status = pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(Linkcheck, PrintsEventsAndLeavesOnceOnTermination) {
    // The tool connects to the client's fixed port only.
    test::PartyServerDouble server(test::PartyServerDouble::on_client_port());
    std::string tool = (platform::executable_path().parent_path() / "warvel-linkcheck").string();
    // The password reaches the tool on standard input. In a background pipeline $! is the last
    // process, here the tool, so kill reaches it directly and the final wait makes its exit code
    // the shell's own.
    std::string command = "echo segredo | WVL_TLS_CA='" + test::TestPki::shared().ca.string() + "' '" + tool +
                          "' --name Ana --login ana --party join:ABCD2345 --server 127.0.0.1 2>/dev/null & pid=$!; "
                          "sleep 1.5; kill -TERM $pid; wait $pid";
    auto [out, code] = run_shell(command);
    EXPECT_EQ(code, 0);
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> types;
    while (std::getline(lines, line)) {
        Json record = parse_line(line);
        EXPECT_EQ(record["generation"], 0);
        types.push_back(record["type"]);
    }
    ASSERT_GE(types.size(), 5u) << out;
    EXPECT_EQ(types[4], "connection");
    // The tool can exit before the double has read its last line, so the leave is awaited before
    // it is counted.
    ASSERT_TRUE(server.wait_until([](const auto& l) { return test::count_type(l, "leave") >= 1; }));
    EXPECT_EQ(test::count_type(server.received(), "leave"), 1u);
    EXPECT_EQ(server.received().back().type(), "leave");
}

}  // namespace
}  // namespace wvl
