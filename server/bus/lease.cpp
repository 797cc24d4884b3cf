#include "server/bus/lease.h"

#include <asio/post.hpp>

#include <map>

#include "server/bus/bus_core.h"

namespace wvl::bus {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* RENEW_SCRIPT =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) else return 0 end";
constexpr const char* RELEASE_SCRIPT =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
// Key, holder, milliseconds left, for every string key that matches.
constexpr const char* READ_SCRIPT = R"(local out = {}
local cursor = '0'
repeat
  local page = redis.call('SCAN', cursor, 'MATCH', ARGV[1], 'COUNT', 100)
  cursor = page[1]
  for _, key in ipairs(page[2]) do
    if redis.call('TYPE', key).ok == 'string' then
      local holder = redis.call('GET', key)
      local left = redis.call('PTTL', key)
      if holder and left >= 0 then
        table.insert(out, key)
        table.insert(out, holder)
        table.insert(out, left)
      end
    end
  end
until cursor == '0'
return out)";

std::int64_t ticks(Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

struct Lease::Core : std::enable_shared_from_this<Lease::Core> {
    Core(std::shared_ptr<BusCore> bus, std::string key, LeaseOptions options, std::function<void()> on_lapsed)
        : bus(std::move(bus)),
          key(std::move(key)),
          options(options),
          on_lapsed(std::move(on_lapsed)),
          renew_timer(this->bus->strand()),
          deadline(this->bus->strand()) {}

    std::shared_ptr<BusCore> bus;
    const std::string key;
    const LeaseOptions options;
    const std::function<void()> on_lapsed;
    asio::steady_timer renew_timer;
    asio::steady_timer deadline;  // at the last confirmed renewal's end
    std::uint64_t holding = 0;    // raised by each acquire and release: late replies of an old one are ignored
    std::atomic<bool> stopped{false};
    std::atomic<LeaseState> state_{LeaseState::not_held};
    std::atomic<std::int64_t> confirmed_at{0};

    void confirm(Clock::time_point sent_at) {
        confirmed_at = ticks(sent_at);
        deadline.expires_at(sent_at + options.ttl);
        deadline.async_wait([self = shared_from_this(), holding = holding](std::error_code error) {
            if (!error && holding == self->holding) self->lapse();
        });
    }

    void lapse() {
        if (state_ != LeaseState::held) return;
        state_ = LeaseState::lapsed;
        ++holding;
        renew_timer.cancel();
        deadline.cancel();
        if (on_lapsed && !stopped && !bus->stopped()) on_lapsed();
    }

    void schedule_renewal() {
        if (options.renew_every.count() <= 0) return;
        renew_timer.expires_after(options.renew_every);
        renew_timer.async_wait([self = shared_from_this(), holding = holding](std::error_code error) {
            if (error || holding != self->holding || self->stopped) return;
            self->renew();
        });
    }

    void renew() {
        const auto sent_at = Clock::now();
        // Woken late (the process was stopped): lapsed before asking Redis.
        if (sent_at - Clock::time_point(Clock::duration(confirmed_at.load())) >= options.ttl) return lapse();
        bus->command({"EVAL", RENEW_SCRIPT, "1", key, bus->options().node, std::to_string(options.ttl.count())},
                     [self = shared_from_this(), holding = holding, sent_at](const Outcome& outcome) {
                         if (holding != self->holding || self->stopped) return;
                         // No answer: tried again next time; the deadline lapses it meanwhile.
                         if (outcome.error.empty() && !outcome.reply.is_error()) {
                             if (outcome.reply.integer != 1) return self->lapse();
                             self->confirm(sent_at);
                         }
                         self->schedule_renewal();
                     });
    }
};

Lease::Lease(Bus& bus, std::string key, LeaseOptions options, std::function<void()> on_lapsed)
    : _core(std::make_shared<Core>(bus.core(), std::move(key), options, std::move(on_lapsed))) {}

Lease::~Lease() {
    _core->stopped = true;
    // Should the post fail for want of memory, the timers fire once into a stopped core.
    try {
        asio::post(_core->bus->strand(), [core = _core] {
            ++core->holding;
            core->renew_timer.cancel();
            core->deadline.cancel();
        });
    } catch (...) {
    }
}

void Lease::acquire(std::function<void(bool, std::string)> done) {
    asio::post(_core->bus->strand(), [core = _core, done = std::move(done)]() mutable {
        const auto sent_at = Clock::now();
        if (core->state_ == LeaseState::held) {
            if (sent_at - Clock::time_point(Clock::duration(core->confirmed_at.load())) < core->options.ttl)
                return done(true, "");
            // Past its lifetime, though its deadline has not run yet.
            core->lapse();
        }
        const std::uint64_t holding = ++core->holding;
        core->bus->command(
            {"SET", core->key, core->bus->options().node, "NX", "PX", std::to_string(core->options.ttl.count())},
            [core, holding, sent_at, done = std::move(done)](const Outcome& outcome) {
                if (holding != core->holding || core->stopped) return done(false, "superseded");
                if (!outcome.error.empty()) return done(false, outcome.error);
                if (outcome.reply.is_error()) return done(false, "Redis: " + outcome.reply.text);
                if (outcome.reply.type == RespReply::Type::nil) return done(false, "");
                core->state_ = LeaseState::held;
                core->confirm(sent_at);
                core->schedule_renewal();
                done(true, "");
            });
    });
}

void Lease::release(std::function<void()> done) {
    asio::post(_core->bus->strand(), [core = _core, done = std::move(done)] {
        const bool held = core->state_ == LeaseState::held;
        ++core->holding;
        core->state_ = LeaseState::not_held;
        core->renew_timer.cancel();
        core->deadline.cancel();
        if (!held) {
            if (done) done();
            return;
        }
        core->bus->command({"EVAL", RELEASE_SCRIPT, "1", core->key, core->bus->options().node}, [done](const Outcome&) {
            if (done) done();
        });
    });
}

LeaseState Lease::state() const {
    const LeaseState state = _core->state_;
    if (state != LeaseState::held) return state;
    return age() >= _core->options.ttl ? LeaseState::lapsed : LeaseState::held;
}

std::chrono::milliseconds Lease::age() const {
    if (_core->state_ != LeaseState::held) return std::chrono::milliseconds(0);
    const auto confirmed = Clock::time_point(Clock::duration(_core->confirmed_at.load()));
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - confirmed);
}

void read_leases(Bus& bus, std::string pattern, std::function<void(std::vector<LeaseHolder>, std::string)> done) {
    bus.command({"EVAL", READ_SCRIPT, "0", std::move(pattern)}, [done = std::move(done)](const Outcome& outcome) {
        if (!outcome.error.empty()) return done({}, outcome.error);
        if (outcome.reply.is_error()) return done({}, "Redis: " + outcome.reply.text);
        const auto& items = outcome.reply.elements;
        if (outcome.reply.type != RespReply::Type::array || items.size() % 3 != 0)
            return done({}, "Redis: the lease list is not in threes");
        std::vector<LeaseHolder> holders;
        for (std::size_t i = 0; i < items.size(); i += 3)
            holders.push_back({items[i].text, items[i + 1].text, std::chrono::milliseconds(items[i + 2].integer)});
        done(std::move(holders), "");
    });
}

struct LeaseWatch::Core : std::enable_shared_from_this<LeaseWatch::Core> {
    Core(Bus& bus, std::string pattern, std::chrono::milliseconds period, Lapsed on_lapsed)
        : bus(bus.core()),
          pattern(std::move(pattern)),
          period(period),
          on_lapsed(std::move(on_lapsed)),
          timer(bus.strand()) {}

    std::shared_ptr<BusCore> bus;
    const std::string pattern;
    const std::chrono::milliseconds period;
    const Lapsed on_lapsed;
    asio::steady_timer timer;
    std::atomic<bool> stopped{false};
    std::optional<std::map<std::string, LeaseHolder>> last;  // nothing before the first reading

    void look() {
        bus->command({"EVAL", READ_SCRIPT, "0", pattern}, [self = shared_from_this()](const Outcome& outcome) {
            if (self->stopped) return;
            // Redis out of reach says nothing about the leases: wait for a reading.
            if (outcome.error.empty() && !outcome.reply.is_error() && outcome.reply.elements.size() % 3 == 0)
                self->compare(outcome.reply.elements);
            self->schedule();
        });
    }

    void compare(const std::vector<RespReply>& items) {
        std::map<std::string, LeaseHolder> now;
        for (std::size_t i = 0; i < items.size(); i += 3)
            now[items[i].text] = {items[i].text, items[i + 1].text, std::chrono::milliseconds(items[i + 2].integer)};
        if (last)
            for (const auto& [key, seen] : *last) {
                const auto found = now.find(key);
                if ((found == now.end() || found->second.holder != seen.holder) && on_lapsed && !bus->stopped())
                    on_lapsed(seen);
            }
        last = std::move(now);
    }

    void schedule() {
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](std::error_code error) {
            if (!error && !self->stopped) self->look();
        });
    }
};

LeaseWatch::LeaseWatch(Bus& bus, std::string pattern, std::chrono::milliseconds period, Lapsed on_lapsed)
    : _core(std::make_shared<Core>(bus, std::move(pattern), period, std::move(on_lapsed))) {
    asio::post(_core->bus->strand(), [core = _core] { core->look(); });
}

LeaseWatch::~LeaseWatch() {
    _core->stopped = true;
    try {
        asio::post(_core->bus->strand(), [core = _core] { core->timer.cancel(); });
    } catch (...) {
    }
}

}  // namespace wvl::bus
