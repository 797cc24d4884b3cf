#pragma once

// A node's link to the bus between the service's nodes: Redis 7 pub/sub
// and keys, over two connections (a subscriber's, and one for publishing
// and commands), on asio. The bus keeps itself connected: a lost link is
// made again after a growing pause, its channels subscribed again, and the
// owner told, since Redis delivers each message at most once and whatever
// was published in between is gone (the owner reads the database again).
//
// Every call may come from any thread. Callbacks of the options run on the
// bus's strand; a subscription's handlers run on the executor it names, in
// the order the messages came, per channel; that executor's context must
// outlive the bus.

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/bus/bus_address.h"
#include "server/bus/redis_link.h"

namespace wvl::bus {

struct BusOptions {
    std::string node;   // this node's name (envelope.h), in every message and lease it holds
    std::string clock;  // the monotonic clock's name; empty: this machine's boot
    std::chrono::milliseconds connect_timeout{2000};
    std::chrono::milliseconds first_pause{100};  // before the first new try; doubles up to most_pause
    std::chrono::milliseconds most_pause{5000};
    std::chrono::milliseconds ping_every{1000};  // both connections; a half-open one is found
    std::chrono::milliseconds ping_deadline{3000};
    std::function<void(std::string_view)> note;  // log lines; never the password
    std::function<void()> reconnected;           // after a lost link, once subscribed again
    std::function<void()> lost;                  // a link that was up went down
};

struct BusMessage {
    std::string channel;
    std::string sender;
    std::string payload;
};

// Publish-to-receive lag of messages stamped on this machine's clock.
inline constexpr std::array<double, 10> LAG_BUCKETS_MS = {0.25, 0.5, 1, 2, 5, 10, 25, 50, 100, 250};

struct BusFigures {
    bool connected = false;
    std::uint64_t reconnects = 0;        // links made again after a loss
    std::uint64_t messages_in = 0;       // delivered to a subscription
    std::uint64_t messages_out = 0;      // written to Redis
    std::uint64_t messages_dropped = 0;  // published while the bus was down
    std::uint64_t messages_foreign = 0;  // not in a node's envelope: dropped
    std::uint64_t lag_count = 0;
    double lag_sum_ms = 0;
    std::array<std::uint64_t, LAG_BUCKETS_MS.size() + 1> lag_buckets{};  // not cumulative; the last is above 250 ms
};

class BusCore;

class Bus {
public:
    using SubscriptionId = std::uint64_t;
    using MessageHandler = std::function<void(const BusMessage&)>;

    // Starts connecting at once. Throws BusAddressError for a bad node name.
    Bus(const asio::any_io_executor& executor, BusAddress address, BusOptions options);
    // Stops: the links close, no callback or handler runs after the bus's
    // strand has seen the stop (handlers already queued elsewhere return
    // without calling).
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    void publish(std::string channel, std::string payload);
    // `on_gap` (optional) runs, in order with the messages, when the channel
    // is subscribed again after a lost link, or first subscribed after the
    // call came while the bus was down: messages may be missing before it.
    SubscriptionId subscribe(std::string channel, const asio::any_io_executor& where, MessageHandler on_message,
                             std::function<void()> on_gap = {});
    void unsubscribe(SubscriptionId id);
    // A command on the command connection; `done` runs on the bus's strand.
    void command(std::vector<std::string> args, RedisLink::ReplyHandler done);

    BusFigures figures() const;
    const std::string& node() const;
    asio::strand<asio::any_io_executor> strand() const;
    std::shared_ptr<BusCore> core() const { return _core; }

private:
    std::shared_ptr<BusCore> _core;
};

}  // namespace wvl::bus
