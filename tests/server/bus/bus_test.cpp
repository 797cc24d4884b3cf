// The bus against a real redis-server: messages between two nodes, in order
// per channel, a Redis restarted under a subscriber, a password, and bytes
// from something that is not Redis.

#include "server/bus/bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/thread_pool.hpp>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "tests/server/bus/bus_node.h"
#include "tests/server/bus/redis_fixture.h"

namespace wvl::bus {
namespace {

using test::BusNode;
using test::eventually;

// What one subscriber heard, in the order its handlers ran.
class Heard {
public:
    Bus::MessageHandler handler() {
        return [this](const BusMessage& message) {
            std::lock_guard lock(_mutex);
            _lines[message.channel].push_back(message.payload);
            _senders.insert(message.sender);
        };
    }
    std::function<void()> gap(const std::string& channel) {
        return [this, channel] {
            std::lock_guard lock(_mutex);
            _lines[channel].push_back("<gap>");
        };
    }
    std::vector<std::string> on(const std::string& channel) {
        std::lock_guard lock(_mutex);
        return _lines[channel];
    }
    bool has(const std::string& channel, const std::string& payload) {
        const auto lines = on(channel);
        return std::find(lines.begin(), lines.end(), payload) != lines.end();
    }
    std::set<std::string> senders() {
        std::lock_guard lock(_mutex);
        return _senders;
    }

private:
    std::mutex _mutex;
    std::map<std::string, std::vector<std::string>> _lines;
    std::set<std::string> _senders;
};

// Publishes `probe` until the subscriber hears it: the subscription is live.
bool reaches(BusNode& from, Heard& heard, const std::string& channel, const std::string& probe) {
    return eventually([&] {
        if (heard.has(channel, probe)) return true;
        from.bus->publish(channel, probe);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return heard.has(channel, probe);
    });
}

std::vector<std::string> without(std::vector<std::string> lines, const std::string& prefix) {
    std::erase_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
    return lines;
}

TEST(BusTest, MessagesCrossBetweenNodesInOrderPerChannel) {
    // Handlers on a pool of threads: the bus keeps each channel in order anyway.
    // The pool outlives the buses, which hold strands of it.
    asio::thread_pool pool(3);
    auto& redis = test::shared_redis();
    BusNode sender(redis.address(), "node-a");
    BusNode receiver(redis.address(), "node-b");
    Heard heard;
    const auto first = receiver.bus->subscribe("party.1", pool.get_executor(), heard.handler());
    receiver.bus->subscribe("party.2", pool.get_executor(), heard.handler());
    ASSERT_TRUE(reaches(sender, heard, "party.1", "probe"));
    ASSERT_TRUE(reaches(sender, heard, "party.2", "probe"));

    // Binary-safe: line breaks, a zero byte, bytes that are not UTF-8.
    const std::string odd("a\nb\r\n\0\xff", 7);
    for (int i = 0; i < 400; ++i) {
        sender.bus->publish("party.1", "one " + std::to_string(i));
        sender.bus->publish("party.2", "two " + std::to_string(i) + odd);
    }
    sender.bus->publish("party.1", "end");
    sender.bus->publish("party.2", "end");
    ASSERT_TRUE(eventually([&] { return heard.has("party.1", "end") && heard.has("party.2", "end"); }));
    const auto one = without(heard.on("party.1"), "probe");
    const auto two = without(heard.on("party.2"), "probe");
    ASSERT_EQ(one.size(), 401u);
    ASSERT_EQ(two.size(), 401u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(one[i], "one " + std::to_string(i));
        EXPECT_EQ(two[i], "two " + std::to_string(i) + odd);
    }
    EXPECT_EQ(heard.senders(), std::set<std::string>{"node-a"});

    // Both nodes stamp on this machine's clock: every message's lag is counted.
    const BusFigures out = sender.bus->figures();
    const BusFigures in = receiver.bus->figures();
    EXPECT_TRUE(in.connected);
    EXPECT_GE(out.messages_out, 802u);
    EXPECT_GE(in.messages_in, 802u);
    EXPECT_EQ(in.lag_count, in.messages_in);
    std::uint64_t bucketed = 0;
    for (auto count : in.lag_buckets) bucketed += count;
    EXPECT_EQ(bucketed, in.lag_count);

    // Unsubscribed: nothing more on that channel, the other goes on.
    receiver.bus->unsubscribe(first);
    ASSERT_TRUE(reaches(sender, heard, "party.2", "after"));
    sender.bus->publish("party.1", "unheard");
    ASSERT_TRUE(reaches(sender, heard, "party.2", "after two"));
    EXPECT_FALSE(heard.has("party.1", "unheard"));
}

TEST(BusTest, RedisRestartedUnderASubscriberIsReconnectedAndTheGapSaid) {
    test::RedisServer redis;
    BusNode sender(redis.address(), "node-a");
    BusNode receiver(redis.address(), "node-b");
    Heard heard;
    receiver.bus->subscribe("news", receiver.io.get_executor(), heard.handler(), heard.gap("news"));
    ASSERT_TRUE(reaches(sender, heard, "news", "before"));
    EXPECT_EQ(receiver.reconnected, 0);

    redis.stop();
    ASSERT_TRUE(eventually([&] { return receiver.lost == 1 && !receiver.connected() && !sender.connected(); }));
    EXPECT_TRUE(eventually([&] { return receiver.noted("bus: Redis closed the connection"); }))
        << testing::PrintToString(receiver.notes());
    sender.bus->publish("news", "while down");
    ASSERT_TRUE(eventually([&] { return sender.bus->figures().messages_dropped >= 1; }));

    redis.start();
    ASSERT_TRUE(eventually([&] { return receiver.reconnected == 1 && sender.reconnected == 1; }));
    ASSERT_TRUE(reaches(sender, heard, "news", "after"));
    // The gap comes before any news of the new link, and what was published
    // while Redis was down is gone.
    const auto lines = without(heard.on("news"), "before");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "<gap>");
    EXPECT_FALSE(heard.has("news", "while down"));
    EXPECT_EQ(receiver.bus->figures().reconnects, 1u);
}

// A Redis that stops answering (stopped, or a link gone half-open) keeps its
// sockets open: the pings find it out, new links give up at their deadline,
// and once it answers again the bus is back.
TEST(BusTest, ARedisThatStopsAnsweringIsLeftAndFoundAgain) {
    test::RedisServer redis;
    BusOptions options = test::quick_bus_options("node-b");
    options.ping_every = std::chrono::milliseconds(100);
    options.ping_deadline = std::chrono::milliseconds(1000);
    options.connect_timeout = std::chrono::milliseconds(500);
    BusNode sender(redis.address(), "node-a");
    BusNode receiver(redis.address(), options);
    Heard heard;
    receiver.bus->subscribe("news", receiver.io.get_executor(), heard.handler(), heard.gap("news"));
    ASSERT_TRUE(reaches(sender, heard, "news", "before"));

    redis.pause();
    ASSERT_TRUE(eventually([&] { return receiver.lost == 1; }));
    // The reason is logged once the link has wound down, just after `lost`.
    EXPECT_TRUE(eventually([&] { return receiver.noted("no answer for 1000 ms"); }))
        << testing::PrintToString(receiver.notes());
    ASSERT_TRUE(eventually([&] { return receiver.noted("no answer within 500 ms"); }))
        << testing::PrintToString(receiver.notes());
    EXPECT_FALSE(receiver.connected());

    redis.resume();
    ASSERT_TRUE(eventually([&] { return receiver.reconnected == 1; }));
    ASSERT_TRUE(reaches(sender, heard, "news", "after"));
    EXPECT_EQ(without(heard.on("news"), "before").front(), "<gap>");
}

TEST(BusTest, APasswordProtectedRedisTakesTheRightPasswordAndNeverLogsAny) {
    const std::string password = "s3nha do barramento";
    test::RedisServer redis(password);
    test::write_bytes(redis.folder() / "bus.password", password + "\n");
    const std::string url = "unix://" + (redis.folder() / "redis.sock").string();
    const auto file_env = [&](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "WVL_BUS_PASSWORD_FILE") return (redis.folder() / "bus.password").string();
        return std::nullopt;
    };
    BusNode sender(bus_address_from_command_line(url, file_env), "node-a");
    BusNode receiver(bus_address_from_command_line(url, file_env), "node-b");
    Heard heard;
    receiver.bus->subscribe("news", receiver.io.get_executor(), heard.handler());
    ASSERT_TRUE(reaches(sender, heard, "news", "signed in"));

    BusAddress wrong = redis.address();
    wrong.password = "senha errada";
    BusNode refused(wrong, "node-c");
    BusNode without_password(redis.address(), "node-d");
    ASSERT_TRUE(eventually([&] { return refused.noted("refused the password") && without_password.noted("NOAUTH"); }))
        << testing::PrintToString(refused.notes()) << testing::PrintToString(without_password.notes());
    EXPECT_FALSE(refused.connected());
    EXPECT_FALSE(without_password.connected());
    for (const BusNode* node : {&sender, &receiver, &refused, &without_password})
        for (const std::string& line : node->notes()) {
            EXPECT_EQ(line.find(password), std::string::npos) << line;
            EXPECT_EQ(line.find("senha errada"), std::string::npos) << line;
        }
}

// Something on the socket that answers in no Redis form: the bus says why
// and keeps trying, with no message lost or made up.
TEST(BusTest, BytesThatAreNotRedisEndTheLinkWithAReason) {
    test::TempDir dir("warvel-not-redis");
    const std::string path = (dir / "redis.sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::atomic<int> accepted{0};
    std::thread liar([&] {
        while (true) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) return;
            ++accepted;
            const char garbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
            // The node may have hung up already: no SIGPIPE for this process.
            (void)!::send(fd, garbage, sizeof garbage - 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    BusAddress target;
    target.socket = path;
    {
        BusNode node(target, "node-a");
        EXPECT_TRUE(eventually([&] { return node.noted("Redis reply unreadable") && accepted >= 4; }))
            << testing::PrintToString(node.notes());
        EXPECT_FALSE(node.connected());
    }
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    liar.join();
}

}  // namespace
}  // namespace wvl::bus
