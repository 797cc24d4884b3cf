#pragma once

// The bus's state behind its handle (bus.h): everything here but the atomics
// is touched on the bus's strand alone.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <set>
#include <unordered_map>

#include "server/bus/bus.h"

namespace wvl::bus {

class BusCore : public std::enable_shared_from_this<BusCore> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    BusCore(const asio::any_io_executor& executor, BusAddress address, BusOptions options);
    void start();
    void stop() noexcept;

    void publish(std::string channel, std::string payload);
    Bus::SubscriptionId subscribe(std::string channel, const asio::any_io_executor& where,
                                  Bus::MessageHandler on_message, std::function<void()> on_gap);
    void unsubscribe(Bus::SubscriptionId id);
    void command(std::vector<std::string> args, RedisLink::ReplyHandler done);
    BusFigures figures() const;

    const Strand& strand() const { return _strand; }
    const BusOptions& options() const { return _options; }
    bool stopped() const { return !*_alive; }

private:
    struct Subscription {
        std::string channel;
        Strand where;
        std::shared_ptr<const Bus::MessageHandler> on_message;  // shared by every message posted
        std::function<void()> on_gap;
        std::shared_ptr<std::atomic<bool>> alive;
        bool gap_pending = false;
    };
    struct Session;

    void post_stop();
    asio::awaitable<void> supervise();
    asio::awaitable<std::string> session(bool& was_up);
    std::vector<std::vector<std::string>> sign_in_commands() const;
    asio::awaitable<void> sign_in(RedisLink& link);
    void on_push(RespReply reply);
    void deliver(const std::string& channel, const std::string& bytes);
    void note(std::string_view line) const;
    void record_lag(std::chrono::nanoseconds lag);

    Strand _strand;
    BusAddress _address;
    BusOptions _options;
    std::shared_ptr<std::atomic<bool>> _alive = std::make_shared<std::atomic<bool>>(true);
    asio::steady_timer _pause;

    std::shared_ptr<RedisLink> _command_link;
    std::shared_ptr<RedisLink> _subscriber_link;
    std::shared_ptr<Session> _session;
    bool _subscribing = false;  // the session's SUBSCRIBE went out: new channels go at once
    bool _ever_up = false;
    std::set<std::string> _awaiting_acks;
    // Each channel's subscriptions, found at once for each message.
    std::unordered_map<std::string, std::map<Bus::SubscriptionId, Subscription>> _channels;
    std::unordered_map<Bus::SubscriptionId, std::string> _channel_of;
    std::chrono::steady_clock::time_point _last_command_reply{};
    std::chrono::steady_clock::time_point _last_subscriber_reply{};
    std::atomic<Bus::SubscriptionId> _next_id{1};
    std::uint64_t _foreign_noted = 0;

    std::atomic<bool> _connected{false};
    std::atomic<std::uint64_t> _reconnects{0}, _in{0}, _out{0}, _dropped{0}, _foreign{0};
    std::atomic<std::uint64_t> _lag_count{0}, _lag_sum_ns{0};
    std::array<std::atomic<std::uint64_t>, LAG_BUCKETS_MS.size() + 1> _lag_buckets{};
};

}  // namespace wvl::bus
