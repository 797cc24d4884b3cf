#pragma once

// Who gets the next key-derivation worker. Password sign-ins wait here; a
// login known at its address goes before strangers, but no account and no
// address takes more than its share: each has a bound on its sign-ins in
// flight, and a free worker goes to the waiting sign-in whose account, then
// address, has the fewest derivations running, the oldest first among equals.
// No clock and no sockets: the server maps tickets to its waiting sign-ins.

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace wvl::party {

struct SignInQueueSettings {
    int workers = 2;
    // Sign-ins of one login running or waiting; one more is turned away.
    std::size_t per_account = 2;
    // Password sign-ins from one address running or waiting: an address's
    // share of the queue, with room for a few players behind one NAT.
    std::size_t per_address = 8;
    // The longest expected wait a sign-in joins the queue for.
    double wait_seconds = 3.0;
};

class SignInQueue {
public:
    using Ticket = std::uint64_t;
    enum class Entry { run, wait, busy };

    explicit SignInQueue(SignInQueueSettings settings) : _settings(settings) {}

    // A password sign-in asks for a worker: it may run now, wait with
    // `ticket`, or is turned away (its account or address is over its share,
    // or the wait would be longer than the bound). `login` is the account's
    // key, folded as the store folds it, so that no spelling of one login
    // and no address takes a second share of one account; `address` counts
    // by its address_key.
    Entry enter(Ticket ticket, const std::string& login, const std::string& address, bool known);
    // A waiting sign-in gave up (its time ran out or its client left).
    void withdraw(Ticket ticket);
    // A running derivation ended after `seconds`; returns the waiting tickets
    // that run now, in the order they were picked. Only sign-ins that ran a
    // derivation end here: the others are skipped(), or the expected wait
    // would learn a speed no derivation has.
    std::vector<Ticket> finished(Ticket ticket, double seconds);
    // A granted sign-in that ran no derivation (its client had left, or the
    // store refused it first): its worker is free again, and the average
    // derivation time is left as it was.
    std::vector<Ticket> skipped(Ticket ticket);

    std::size_t waiting() const { return _waiting.size(); }
    int running() const { return static_cast<int>(_running.size()); }
    double derivation_seconds() const { return _derivation_seconds; }

private:
    struct Holder {
        std::string login;
        std::string address;
    };
    struct Waiting {
        Ticket ticket;
        Holder holder;
        bool known;
    };
    void hold(const Holder& holder, int delta);
    void start(Ticket ticket, Holder holder);
    std::optional<std::list<Waiting>::iterator> pick();
    std::vector<Ticket> free_worker(Ticket ticket);

    SignInQueueSettings _settings;
    double _derivation_seconds = 0.5;  // running average, for the expected wait
    std::list<Waiting> _waiting;       // arrival order
    std::unordered_map<Ticket, Holder> _running;
    // Sign-ins in flight (running or waiting) and running alone, per login
    // and per address.
    struct Counts {
        std::size_t in_flight = 0;
        std::size_t running = 0;
    };
    std::unordered_map<std::string, Counts> _by_login;
    std::unordered_map<std::string, Counts> _by_address;
};

}  // namespace wvl::party
