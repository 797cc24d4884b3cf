// Where the bus is and how it signs in, and the envelope around each message:
// pure functions, as table tests.

#include "server/bus/bus_address.h"

#include <gtest/gtest.h>

#include <map>

#include "server/bus/envelope.h"
#include "server/bus/resp.h"
#include "tests/support/temp_dir.h"

namespace wvl::bus {
namespace {

TEST(BusAddressTest, ReadsRedisAndSocketAddresses) {
    struct Case {
        const char* url;
        const char* described;
        const char* user;
        const char* password;
    };
    // The sign-in part ends at the last @, so :a@b@host gives password a@b and host "host".
    // Percent escapes are decoded after the split: p%40ss%3Aw becomes p@ss:w, and its %3A is not
    // taken for a separator.
    const Case cases[] = {
        {"redis://10.0.0.5", "redis://10.0.0.5:6379/0", "", ""},
        {"redis://bus.internal:6380/2", "redis://bus.internal:6380/2", "", ""},
        {"redis://:segredo@10.0.0.5/", "redis://10.0.0.5:6379/0", "", "segredo"},
        {"redis://warvel:p%40ss%3Aw@[::1]:7000/1", "redis://[::1]:7000/1", "warvel", "p@ss:w"},
        {"redis://:a@b@host", "redis://host:6379/0", "", "a@b"},
        {"unix:///run/redis/redis.sock", "unix:///run/redis/redis.sock", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const BusAddress address = parse_bus_address(c.url);
        EXPECT_EQ(describe(address), c.described);
        EXPECT_EQ(address.user, c.user);
        EXPECT_EQ(address.password, c.password);
    }
}

TEST(BusAddressTest, RefusesBrokenAddressesWithoutRepeatingThePassword) {
    // Among the refused are ports outside 1 to 65535 (0 and 70000), an IPv6 bracket left open or
    // followed by stray text, a database that is no number, a cut-off or non-hex escape, and a
    // socket path that is not absolute.
    for (const char* url :
         {"http://10.0.0.5", "redis://", "redis://:segredo@", "redis://:segredo@host:0", "redis://:segredo@host:70000",
          "redis://host:abc", "redis://host:", "redis://[::1", "redis://[::1]x", "redis://host/x",
          "redis://:seg%zzredo@host", "redis://:segredo%4@host", "unix://run/redis.sock", "redis://ho st"}) {
        SCOPED_TRACE(url);
        // Caught by hand because the message itself is examined, not just the exception's type.
        try {
            parse_bus_address(url);
            ADD_FAILURE() << "accepted";
        } catch (const BusAddressError& e) {
            EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos) << e.what();
            // The raw spelling needs its own search: seg%zzredo does not contain "segredo", so the
            // check above would miss it.
            EXPECT_EQ(std::string(e.what()).find("seg%zz"), std::string::npos) << e.what();
        }
    }
}

TEST(BusAddressTest, ThePasswordComesFromAFileOrTheEnvironmentNeverTheCommandLine) {
    test::TempDir dir;
    test::write_bytes(dir / "password", "linha \xc3\xbanica\r\n");
    test::write_bytes(dir / "empty", "\n");
    std::map<std::string, std::string> env;
    // Reads env by reference, so each later change to the map is seen by the next call.
    const EnvLookup lookup = [&](const char* name) -> std::optional<std::string> {
        const auto found = env.find(name);
        if (found == env.end()) return std::nullopt;
        return found->second;
    };

    // Runs while env is still empty, so the refusal comes from the password in the address alone.
    EXPECT_THROW(bus_address_from_command_line("redis://:segredo@host", lookup), BusAddressError);
    EXPECT_EQ(bus_address_from_command_line("redis://host", lookup).password, "");
    env["WVL_BUS_PASSWORD"] = "do ambiente";
    EXPECT_EQ(bus_address_from_command_line("redis://host", lookup).password, "do ambiente");
    // The file wins, and loses only its last line break.
    env["WVL_BUS_PASSWORD_FILE"] = (dir / "password").string();
    // The file ends in \r\n, and both bytes go as one line break; the space and the non-ASCII
    // letter stay.
    EXPECT_EQ(bus_address_from_command_line("redis://host", lookup).password, "linha \xc3\xbanica");
    env["WVL_BUS_PASSWORD_FILE"] = (dir / "empty").string();
    // A file holding only a line break is an error. WVL_BUS_PASSWORD is still set here, yet it
    // does not step in, nor does it for the missing file below.
    EXPECT_THROW(bus_address_from_command_line("redis://host", lookup), BusAddressError);
    env["WVL_BUS_PASSWORD_FILE"] = (dir / "missing").string();
    EXPECT_THROW(bus_address_from_command_line("redis://host", lookup), BusAddressError);
}

TEST(EnvelopeTest, CarriesSenderClockAndStampAndRefusesOtherBytes) {
    // The length is given because the zero byte would otherwise end the string at 23 of its 25
    // bytes. The payload's own line break must survive too: only the first one ends the header.
    const std::string payload("{\"type\":\"player_left\"}\n\0x", 25);
    const auto opened = open_envelope(seal("node-1", "4c26d9ba", std::chrono::nanoseconds(1234567890123), payload));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->sender, "node-1");
    EXPECT_EQ(opened->clock, "4c26d9ba");
    EXPECT_EQ(opened->sent_at.count(), 1234567890123);
    EXPECT_EQ(opened->payload, payload);
    // A good header is W1, sender, clock and stamp, parted by single spaces and closed by a line
    // break. The rows break this with a missing or extra field, a bad sender, a stamp that is
    // negative, empty or has trailing text, or no line break.
    for (const char* bytes : {"", "hello", "W1 node-1 c 12", "W1 node-1 12\nx", "W1 node 1 c 12\nx", "W1 no!de c 12\nx",
                              "W1 node c -5\nx", "W1 node c 12x\nx", "W1 node c \nx", "W1  c 12\nx"}) {
        SCOPED_TRACE(bytes);
        EXPECT_FALSE(open_envelope(bytes));
    }
    EXPECT_FALSE(valid_node_name(std::string(65, 'a')));
    EXPECT_TRUE(valid_node_name(std::string(64, 'a')));
}

TEST(RespTest, RepliesComeWholeAndBytesThatAreNotRedisAreRefused) {
    RespReader reader;
    // Cut inside the last string: four of its announced five bytes are here. Its inner \r\n must
    // not end it, as the length decides.
    reader.feed("*3\r\n$7\r\nmessage\r\n$4\r\nnews\r\n$5\r\na\r\nb");
    EXPECT_FALSE(reader.next());
    reader.feed("c\r\n:7\r\n");
    const auto message = reader.next();
    ASSERT_TRUE(message);
    ASSERT_EQ(message->elements.size(), 3u);
    EXPECT_TRUE(message->elements[0].is_string("message"));
    EXPECT_EQ(message->elements[2].text, "a\r\nbc");
    // This reply arrived in the same feed as the end of the message before it and waited in the
    // reader.
    EXPECT_EQ(reader.next()->integer, 7);
    EXPECT_EQ(format_command({"PUBLISH", "news", std::string("a\0b", 3)}),
              std::string("*3\r\n$7\r\nPUBLISH\r\n$4\r\nnews\r\n$3\r\na\0b\r\n", 36));

    RespReader liar;
    liar.feed("HTTP/1.1 400 Bad Request\r\n");
    // No reply type starts with H, so the reader throws instead of waiting for more bytes.
    EXPECT_THROW(liar.next(), RespError);
}

}  // namespace
}  // namespace wvl::bus
