/*
 * Carries messages between nodes over Redis pub/sub and restores the connection when it breaks.
 * BusCore works on one strand: supervise repeats session, which opens a command link and a
 * subscriber link, signs in, subscribes to the recorded channels and pings until a link ends.
 * Publish, subscribe, unsubscribe and command post to that strand, where the links and channel
 * tables are used without locks. Incoming lines pass from on_push to deliver and on to each
 * subscription's own strand. Messages published while disconnected are dropped, and subscriptions
 * hear of the gap when Redis confirms their channel again. Bus owns a core, starting it on
 * construction and stopping it on destruction.
 */
#include "server/bus/bus.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <cctype>
#include <random>

#include "core/file_read.h"
#include "protocol/async_helpers.h"
#include "server/bus/bus_core.h"
#include "server/bus/envelope.h"

namespace wvl::bus {
namespace {

using Clock = std::chrono::steady_clock;

// This boot's monotonic clock, named after the kernel's boot id.
std::string machine_clock() {
    // Steady clock readings compare only within one boot of one machine, and this name tells
    // deliver when they do. Only hex digits are kept, up to 16: 1a2b3c4d-5e6f-7a8b-9c0d gives
    // 1a2b3c4d5e6f7a8b.
    const auto bytes = read_file_bytes("/proc/sys/kernel/random/boot_id");
    std::string name;
    if (bytes)
        for (char c : *bytes)
            if (std::isxdigit(static_cast<unsigned char>(c)) && name.size() < 16) name += c;
    // Several machines may share this fallback, so deliver measures no lag under it.
    return name.empty() ? "unknown" : name;
}

// A null pointer means that the coroutine returned without throwing. Rethrowing is how the text is
// got out of an exception_ptr.
std::string reason_of(const std::exception_ptr& error) {
    if (!error) return "closed";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace

// One attempt's two links, and how many of their readers still run.
struct BusCore::Session {
    // The timer starts at the end of time because it serves as a signal: a wait on it ends by
    // cancel, except in the ping loop, which sets a real expiry.
    explicit Session(const Strand& strand) : wake(strand, Clock::time_point::max()) {}
    std::string reason;
    int readers = 0;
    asio::steady_timer wake;  // cancelled when a reader ends or an ack comes
};

// Throws BusAddressError for a bad node or clock name; both are sealed into each published
// message. The clock is checked after the default is filled in, so the default has to pass as
// well.
BusCore::BusCore(const asio::any_io_executor& executor, BusAddress address, BusOptions options)
    : _strand(asio::make_strand(executor)),
      _address(std::move(address)),
      _options(std::move(options)),
      _pause(_strand) {
    if (!valid_node_name(_options.node)) throw BusAddressError("nome de nó inválido: \"" + _options.node + "\"");
    if (_options.clock.empty()) _options.clock = machine_clock();
    if (!valid_node_name(_options.clock)) throw BusAddressError("nome de relógio inválido: \"" + _options.clock + "\"");
}

// Separate from the constructor because shared_from_this needs a shared_ptr that already owns the
// object. The completion handler holds self, so the core outlives its coroutine.
void BusCore::start() {
    asio::co_spawn(_strand, supervise(), [self = shared_from_this()](const std::exception_ptr& error) {
        if (error) self->note("bus: stopped by a fault: " + reason_of(error));
    });
}

void BusCore::stop() noexcept {
    // The flag falls at once, on the calling thread, and a second call does nothing. Queued
    // handlers test it before they run, but one already running is not waited for.
    if (!_alive->exchange(false)) return;
    // Should the post fail for want of memory, the links stay open until the
    // loop ends; nothing is delivered or called back either way.
    try {
        post_stop();
    } catch (...) {
    }
}

void BusCore::post_stop() {
    asio::post(_strand, [self = shared_from_this()] {
        // Whatever supervise or session is waiting on must end: the pause between attempts, the
        // two links, or the wake timer.
        self->_pause.cancel();
        if (self->_command_link) self->_command_link->close("stopped");
        if (self->_subscriber_link) self->_subscriber_link->close("stopped");
        if (self->_session) self->_session->wake.cancel();
        // Copies of these flags travel with handlers already queued on other strands, which
        // clearing the tables alone would not reach.
        for (auto& [channel, subscriptions] : self->_channels)
            for (auto& [id, subscription] : subscriptions) *subscription.alive = false;
        self->_channels.clear();
        self->_channel_of.clear();
    });
}

// Silent once stopped, so the owner's callback is not entered for news of the shutdown.
void BusCore::note(std::string_view line) const {
    if (_options.note && !stopped()) _options.note(line);
}

// Runs sessions until stopped, with a growing pause between them. At a pause of 1000 ms the wait
// is drawn from 750 to 1250, and the next pause is 2000, up to most_pause. A session that was up
// sets it back to first_pause.
asio::awaitable<void> BusCore::supervise() {
    auto self = shared_from_this();
    std::minstd_rand random(std::random_device{}());
    auto pause = _options.first_pause;
    std::string last_reason;
    while (!stopped()) {
        bool was_up = false;
        const std::string reason = co_await session(was_up);
        if (stopped()) break;
        if (was_up) pause = _options.first_pause;
        // The same failure again and again (Redis down for minutes) is said once.
        if (was_up || reason != last_reason) note("bus: " + reason + "; trying again");
        last_reason = reason;
        // A spread of a quarter each way keeps the nodes from coming back in step.
        const auto spread = std::uniform_int_distribution<long>(-pause.count() / 4, pause.count() / 4)(random);
        // No suspension lies between the stopped() test and this wait, and post_stop runs on the
        // same strand. A stop that comes after the test therefore finds the wait pending and
        // cancels it.
        _pause.expires_after(pause + std::chrono::milliseconds(spread));
        // use_tuple returns the cancellation as a value instead of throwing, and the loop
        // condition then sees the stop.
        co_await _pause.async_wait(use_tuple);
        // Doubles the plain pause rather than the spread one, so the random part does not build
        // up.
        pause = std::min(pause * 2, _options.most_pause);
    }
}

// The order matters: AUTH has to precede anything Redis guards with a password. User u, password p
// and database 2 give AUTH u p, SELECT 2, PING; without a user it is AUTH p. A user without a
// password sends no AUTH, and database 0 is where Redis starts anyway.
std::vector<std::vector<std::string>> BusCore::sign_in_commands() const {
    std::vector<std::vector<std::string>> commands;
    if (!_address.password.empty()) {
        commands.push_back({"AUTH"});
        if (!_address.user.empty()) commands.back().push_back(_address.user);
        commands.back().push_back(_address.password);
    }
    if (_address.database != 0) commands.push_back({"SELECT", std::to_string(_address.database)});
    // Without a password where Redis wants one, this is where it says so.
    commands.push_back({"PING"});
    return commands;
}

asio::awaitable<void> BusCore::sign_in(RedisLink& link) {
    // Built outside the coroutine: g++ 12 miscompiles braced lists of strings in one.
    for (std::vector<std::string>& command : sign_in_commands()) {
        // Copied because the command is moved into the call and the name is still needed for the
        // error text.
        const std::string name = command.front();
        const RespReply reply = co_await link.call(std::move(command));
        if (!reply.is_error()) continue;
        if (name == "AUTH") throw LinkError("Redis refused the password: " + reply.text);
        throw LinkError("Redis refused " + name + ": " + reply.text);
    }
}

// Runs one connection from opening to cleanup and returns why it ended. Failures caught in the
// body become that reason, so supervise simply tries again. was_up is set only after Redis has
// confirmed the subscriptions, and the return waits until both readers have finished.
asio::awaitable<std::string> BusCore::session(bool& was_up) {
    auto self = shared_from_this();
    auto command = std::make_shared<RedisLink>(_strand);
    auto subscriber = std::make_shared<RedisLink>(_strand);
    auto state = std::make_shared<Session>(_strand);
    _command_link = command;
    _subscriber_link = subscriber;
    _session = state;
    // The first reason given is the session's.
    auto close_both = [command, subscriber, state](const std::string& why) {
        // Closing the links ends their readers, which call this again with mere consequences;
        // those must not replace the cause.
        if (state->reason.empty()) state->reason = why;
        command->close(why);
        subscriber->close(why);
    };
    if (stopped()) close_both("stopped");
    // Connecting, signing in and subscribing together get one deadline.
    auto deadline = std::make_shared<asio::steady_timer>(_strand, _options.connect_timeout);
    // Cancelling the timer arrives here as an error and does nothing; only a real expiry closes
    // the links.
    deadline->async_wait([close_both, ms = _options.connect_timeout.count()](std::error_code error) {
        if (!error) close_both("no answer within " + std::to_string(ms) + " ms");
    });

    try {
        co_await command->open(_address);
        co_await subscriber->open(_address);
        // One link is of no use without the other, so the end of either reader closes both. The
        // cancel makes session look at its conditions again, whichever wait it is in.
        auto reader_done = [state, close_both](const std::exception_ptr& error) {
            close_both(reason_of(error));
            --state->readers;
            state->wake.cancel();
        };
        // Set before the readers start, since each end takes one off. If an open above throws, the
        // count is still 0 and the cleanup does not wait.
        state->readers = 2;
        // Reading starts before sign_in, whose calls wait for replies.
        asio::co_spawn(_strand, command->run({}), reader_done);
        asio::co_spawn(_strand, subscriber->run([self](RespReply reply) { self->on_push(std::move(reply)); }),
                       reader_done);
        co_await sign_in(*command);
        co_await sign_in(*subscriber);

        std::vector<std::string> subscribe{"SUBSCRIBE"};
        // From here to the end of the SUBSCRIBE nothing suspends. A subscription recorded earlier
        // is in this list, and a later one sees _subscribing and sends its own command, so no
        // channel falls between the two.
        _awaiting_acks.clear();
        for (const auto& [channel, subscriptions] : _channels) {
            subscribe.push_back(channel);
            _awaiting_acks.insert(channel);
        }
        _subscribing = true;
        // SUBSCRIBE without a channel is an error in Redis. With no channels the set is empty and
        // the wait below is skipped.
        if (subscribe.size() > 1) subscriber->send_push(subscribe);
        // on_push strikes off each confirmed channel. One unsubscribed meanwhile is still
        // confirmed, because its SUBSCRIBE went out first, so the set empties all the same. The
        // test and the wait share the strand with the cancel, so no wake is lost between them.
        while (!_awaiting_acks.empty() && subscriber->is_open()) {
            state->wake.expires_at(Clock::time_point::max());
            co_await state->wake.async_wait(use_tuple);
        }
        // Throwing sends a link that closed during setup through the same cleanup as any other
        // failure.
        if (!subscriber->is_open() || !command->is_open())
            throw LinkError(state->reason.empty() ? "closed" : state->reason);
        deadline->cancel();

        was_up = true;
        _connected = true;
        // Without a fresh start the first ping round would measure silence from the previous
        // session.
        _last_command_reply = _last_subscriber_reply = Clock::now();
        note("bus: connected to " + describe(_address));
        // The first connection is not a reconnect: neither the counter nor the callback sees it.
        if (_ever_up) {
            ++_reconnects;
            if (_options.reconnected && !stopped()) _options.reconnected();
        }
        _ever_up = true;

        // Silence is measured once a round, on the quieter link. With ping_every 5 s and
        // ping_deadline 12 s, a link last heard at 0 passes at 5 and 10 and is closed at 15.
        while (command->is_open() && subscriber->is_open()) {
            state->wake.expires_after(_options.ping_every);
            co_await state->wake.async_wait(use_tuple);
            if (!command->is_open() || !subscriber->is_open()) break;
            const auto now = Clock::now();
            const auto oldest = std::min(_last_command_reply, _last_subscriber_reply);
            if (now - oldest > _options.ping_deadline) {
                close_both("no answer for " + std::to_string(_options.ping_deadline.count()) + " ms");
                break;
            }
            // Only an answered PING renews the command link's time; other replies do not.
            command->send({"PING"}, [self](const Outcome& outcome) {
                if (outcome.error.empty()) self->_last_command_reply = Clock::now();
            });
            // The answer comes in through on_push, whose first line renews the time; nothing else
            // is done with it.
            subscriber->send_push({"PING"});
        }
    } catch (const std::exception& e) {
        if (state->reason.empty()) state->reason = e.what();
    }
    // Reached on every way out. The word closed is kept only if nothing gave a reason before.
    close_both("closed");
    deadline->cancel();
    // A reader still running could pass old lines to on_push after the next session had begun, so
    // both must be gone first.
    while (state->readers > 0) {
        state->wake.expires_at(Clock::time_point::max());
        co_await state->wake.async_wait(use_tuple);
    }
    // From now on subscribe only records channels, and the next session sends them.
    _subscribing = false;
    _awaiting_acks.clear();
    _command_link.reset();
    _subscriber_link.reset();
    _session.reset();
    // True only if this session had come up, so a failed attempt neither marks gaps nor calls
    // lost.
    if (_connected.exchange(false)) {
        for (auto& [channel, subscriptions] : _channels)
            for (auto& [id, subscription] : subscriptions) subscription.gap_pending = true;
        if (_options.lost && !stopped()) _options.lost();
    }
    co_return state->reason;
}

void BusCore::on_push(RespReply reply) {
    // Any line proves the link alive, messages and errors included.
    _last_subscriber_reply = Clock::now();
    if (reply.is_error()) {
        // Closing ends this link's reader and with it the session, after which supervise starts
        // afresh.
        if (_subscriber_link) _subscriber_link->close("Redis: " + reply.text);
        return;
    }
    if (reply.type != RespReply::Type::array || reply.elements.empty()) return;
    const RespReply& kind = reply.elements[0];
    if (kind.is_string("message") && reply.elements.size() == 3) {
        deliver(reply.elements[1].text, reply.elements[2].text);
    } else if (kind.is_string("subscribe") && reply.elements.size() >= 2) {
        const std::string& channel = reply.elements[1].text;
        // Anything published before this line came was missed by the channel's
        // subscriptions that were cut off: they hear it before any new message.
        const auto found = _channels.find(channel);
        if (found != _channels.end())
            for (auto& [id, subscription] : found->second) {
                if (!subscription.gap_pending) continue;
                // Cleared before posting, so one interruption is reported once. Without an on_gap
                // callback it is simply forgotten.
                subscription.gap_pending = false;
                if (!subscription.on_gap) continue;
                // The subscription's strand keeps the order of posts, so on_gap runs before
                // messages delivered after this line. The flags are tested when it runs, as either
                // may fall while it is queued.
                asio::post(subscription.where,
                           [alive = subscription.alive, bus = _alive, on_gap = subscription.on_gap] {
                               if (*alive && *bus) on_gap();
                           });
            }
        // Channels that subscribe added later are not in the set; erase returns 0 for them and the
        // session sleeps on.
        if (_awaiting_acks.erase(channel) && _awaiting_acks.empty() && _session) _session->wake.cancel();
    }
}

void BusCore::deliver(const std::string& channel, const std::string& bytes) {
    std::optional<Envelope> envelope = open_envelope(bytes);
    // The note comes with the first foreign message, then with the 1001st, the 2001st and so on.
    if (!envelope) {
        // Another program publishing on our channels: counted, said now and then.
        if (_foreign++ % 1000 == 0) note("bus: a message on " + channel + " is not from a node; dropped");
        return;
    }
    if (envelope->clock == _options.clock && _options.clock != "unknown") {
        const auto lag = Clock::now().time_since_epoch() - envelope->sent_at;
        // A negative lag is left out: record_lag converts to unsigned, where it would become a
        // huge number.
        if (lag.count() >= 0) record_lag(std::chrono::duration_cast<std::chrono::nanoseconds>(lag));
    }
    // One copy is shared by all handlers of the channel. Messages from this node itself are
    // delivered too; the sender field tells them apart.
    auto message =
        std::make_shared<BusMessage>(BusMessage{channel, std::move(envelope->sender), std::move(envelope->payload)});
    const auto found = _channels.find(channel);
    if (found == _channels.end()) return;
    for (auto& [id, subscription] : found->second) {
        // Counts deliveries, not messages: one message for three subscriptions adds 3.
        ++_in;
        // Posted instead of called, so a slow handler does not hold up the bus. Unsubscribing or
        // stopping before it runs silences it.
        asio::post(subscription.where,
                   [alive = subscription.alive, bus = _alive, handler = subscription.on_message, message] {
                       if (*alive && *bus) (*handler)(*message);
                   });
    }
}

void BusCore::record_lag(std::chrono::nanoseconds lag) {
    ++_lag_count;
    _lag_sum_ns += static_cast<std::uint64_t>(lag.count());
    const double ms = static_cast<double>(lag.count()) / 1e6;
    // Finds the first bound that is not below the lag; a lag above them all goes to one extra slot
    // at the end. With bounds 1 and 5, 3 ms falls in slot 1, exactly 5 ms in slot 1 too, and 9 ms
    // in slot 2. Each lag is counted in one slot only.
    std::size_t bucket = 0;
    while (bucket < LAG_BUCKETS_MS.size() && ms > LAG_BUCKETS_MS[bucket]) ++bucket;
    ++_lag_buckets[bucket];
}

void BusCore::publish(std::string channel, std::string payload) {
    // Taken in the caller, before the post, so the lag includes the wait for this node's own
    // strand.
    const auto sent_at = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
    asio::post(_strand,
               [self = shared_from_this(), channel = std::move(channel), payload = std::move(payload), sent_at] {
                   if (!self->_connected || !self->_command_link) {
                       // Pub/sub keeps nothing for later: the receivers resync instead.
                       ++self->_dropped;
                       return;
                   }
                   // No reply handler is given, so messages_out counts what was handed to the
                   // link, not what Redis accepted.
                   self->_command_link->send(
                       {"PUBLISH", channel, seal(self->_options.node, self->_options.clock, sent_at, payload)}, {});
                   ++self->_out;
               });
}

Bus::SubscriptionId BusCore::subscribe(std::string channel, const asio::any_io_executor& where,
                                       Bus::MessageHandler on_message, std::function<void()> on_gap) {
    // The id is returned before the strand has recorded the subscription. Posts keep their order,
    // so an unsubscribe called afterwards with that id finds it.
    const Bus::SubscriptionId id = _next_id++;
    // A strand of its own keeps a subscription's callbacks in order and one at a time, even if the
    // executor has several threads. The handler sits behind a shared_ptr, so a delivery copies
    // only a pointer.
    Subscription subscription{std::move(channel),
                              asio::make_strand(where),
                              std::make_shared<const Bus::MessageHandler>(std::move(on_message)),
                              std::move(on_gap),
                              std::make_shared<std::atomic<bool>>(true),
                              false};
    asio::post(_strand, [self = shared_from_this(), id, subscription = std::move(subscription)]() mutable {
        if (self->stopped()) return;
        // A subscription made while disconnected counts as having missed messages: it hears on_gap
        // at its channel's next confirmation, even if the bus was not connected before.
        subscription.gap_pending = !self->_connected;
        // Copied because the subscription holding the name is moved away before its last use.
        const std::string channel = subscription.channel;
        auto& subscriptions = self->_channels[channel];
        const bool first = subscriptions.empty();
        subscriptions.emplace(id, std::move(subscription));
        self->_channel_of.emplace(id, channel);
        // Redis needs one SUBSCRIBE per channel, however many subscriptions share it here.
        if (first && self->_subscribing && self->_subscriber_link)
            self->_subscriber_link->send_push({"SUBSCRIBE", channel});
    });
    return id;
}

void BusCore::unsubscribe(Bus::SubscriptionId id) {
    // An unknown or already removed id is ignored. Otherwise the alive flag falls as well, which
    // silences deliveries already queued, and Redis is told only when the channel's last
    // subscription goes.
    asio::post(_strand, [self = shared_from_this(), id] {
        const auto named = self->_channel_of.find(id);
        if (named == self->_channel_of.end()) return;
        // Copied because the next line erases the entry the name lives in.
        const std::string channel = named->second;
        self->_channel_of.erase(named);
        auto& subscriptions = self->_channels[channel];
        if (const auto found = subscriptions.find(id); found != subscriptions.end()) {
            *found->second.alive = false;
            subscriptions.erase(found);
        }
        if (!subscriptions.empty()) return;
        self->_channels.erase(channel);
        if (self->_subscribing && self->_subscriber_link) self->_subscriber_link->send_push({"UNSUBSCRIBE", channel});
    });
}

void BusCore::command(std::vector<std::string> args, RedisLink::ReplyHandler done) {
    asio::post(_strand, [self = shared_from_this(), args = std::move(args), done = std::move(done)]() mutable {
        // Commands are not kept for later: without a connection done is called at once, on the bus
        // strand, with the error filled in.
        if (!self->_connected || !self->_command_link) {
            if (done) done(Outcome{"bus not connected", {}});
            return;
        }
        self->_command_link->send(args, std::move(done));
    });
}

// Read on the calling thread instead of the strand, so the figures need not belong to one moment.
// The lag sum is turned from nanoseconds into milliseconds: 2500000 becomes 2.5.
BusFigures BusCore::figures() const {
    BusFigures figures;
    figures.connected = _connected;
    figures.reconnects = _reconnects;
    figures.messages_in = _in;
    figures.messages_out = _out;
    figures.messages_dropped = _dropped;
    figures.messages_foreign = _foreign;
    figures.lag_count = _lag_count;
    figures.lag_sum_ms = static_cast<double>(_lag_sum_ns.load()) / 1e6;
    for (std::size_t i = 0; i < _lag_buckets.size(); ++i) figures.lag_buckets[i] = _lag_buckets[i];
    return figures;
}

Bus::Bus(const asio::any_io_executor& executor, BusAddress address, BusOptions options)
    : _core(std::make_shared<BusCore>(executor, std::move(address), std::move(options))) {
    _core->start();
}

// Does not wait: the core lives on through the references its coroutines and posted work hold,
// until they have wound down.
Bus::~Bus() { _core->stop(); }

void Bus::publish(std::string channel, std::string payload) { _core->publish(std::move(channel), std::move(payload)); }

Bus::SubscriptionId Bus::subscribe(std::string channel, const asio::any_io_executor& where, MessageHandler on_message,
                                   std::function<void()> on_gap) {
    return _core->subscribe(std::move(channel), where, std::move(on_message), std::move(on_gap));
}

void Bus::unsubscribe(SubscriptionId id) { _core->unsubscribe(id); }

void Bus::command(std::vector<std::string> args, RedisLink::ReplyHandler done) {
    _core->command(std::move(args), std::move(done));
}

BusFigures Bus::figures() const { return _core->figures(); }
const std::string& Bus::node() const { return _core->options().node; }
asio::strand<asio::any_io_executor> Bus::strand() const { return _core->strand(); }

}  // namespace wvl::bus
