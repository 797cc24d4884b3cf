#pragma once

// A lease in Redis: a key that names its holder and lapses by itself unless
// the holder renews it. A node holds one while it serves; when it dies or
// stops (kill -STOP), the key lapses and the others see it go. The holder
// also counts on its own clock: once `ttl` has passed since the last renewal
// Redis confirmed (timed from when that renewal was sent, so never later
// than Redis' own expiry), the lease is lapsed here too, whether Redis can be
// reached or not, and the owner is told so it stops serving.
//
// The key holds the bus's node name. Acquire is `SET key node NX PX ttl`;
// renewal and release are scripts that act only while the key still holds
// this node, so a lapsed holder never renews or deletes its successor's.

#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/bus/bus.h"

namespace wvl::bus {

struct LeaseOptions {
    std::chrono::milliseconds ttl{3000};
    std::chrono::milliseconds renew_every{1000};  // zero: never renewed (a one-off claim)
};

enum class LeaseState { not_held, held, lapsed };

// A lease and a watch work on the bus's strand: that executor's context
// must outlive them.
class Lease {
public:
    // `on_lapsed` runs on the bus's strand, once per holding that lapses.
    Lease(Bus& bus, std::string key, LeaseOptions options, std::function<void()> on_lapsed = {});
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Tries to take the key; `done(true, "")` once held, `done(false, "")`
    // while another holds it, `done(false, why)` when Redis could not say.
    // Again after a lapse: a new holding.
    void acquire(std::function<void(bool acquired, std::string error)> done);
    // Gives the key up if still ours; renewals stop.
    void release(std::function<void()> done = {});

    // Any thread. `held` turns `lapsed` by this machine's clock alone.
    LeaseState state() const;
    // Since the last renewal Redis confirmed (or the acquire); zero unless held.
    std::chrono::milliseconds age() const;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

struct LeaseHolder {
    std::string key;
    std::string holder;
    std::chrono::milliseconds remaining{0};  // until Redis drops it
};

// Who holds the keys that match `pattern` (Redis' glob, as for SCAN), read
// in one script; `done` runs on the bus's strand.
void read_leases(Bus& bus, std::string pattern,
                 std::function<void(std::vector<LeaseHolder> holders, std::string error)> done);

// Reads the leases every `period` and says which lapsed since the last look:
// a key that was held and is gone, or is now held by another node.
class LeaseWatch {
public:
    using Lapsed = std::function<void(const LeaseHolder& last_seen)>;
    LeaseWatch(Bus& bus, std::string pattern, std::chrono::milliseconds period, Lapsed on_lapsed);
    ~LeaseWatch();
    LeaseWatch(const LeaseWatch&) = delete;
    LeaseWatch& operator=(const LeaseWatch&) = delete;

    struct Core;

private:
    std::shared_ptr<Core> _core;
};

}  // namespace wvl::bus
