/*
 * Shares a fixed number of workers among password sign-ins: enter() grants, queues or turns away,
 * and finished() or skipped() gives a worker back and returns the tickets that pick() chose for
 * the free ones. A ticket in flight sits in either _waiting or _running, and the counts per login
 * and address mirror that: in_flight rises once on entry and falls once on leaving, while a move
 * from waiting to running changes `running` alone. Nothing here locks, so calls must not overlap.
 */
#include "server/party/sign_in_queue.h"

#include <algorithm>
#include <tuple>

#include "server/party/address_key.h"

namespace wvl::party {

void SignInQueue::hold(const Holder& holder, int delta) {
    for (auto* counts : {&_by_login[holder.login], &_by_address[holder.address]}) {
        // A delta of -1 wraps to the largest size_t, and adding that subtracts one.
        counts->in_flight += static_cast<std::size_t>(delta);
    }
    // Entries go at zero, so the maps hold only logins and addresses in flight. Erasing drops
    // `running` too, which is why free_worker() lowers it first.
    if (delta < 0) {
        if (_by_login[holder.login].in_flight == 0) _by_login.erase(holder.login);
        if (_by_address[holder.address].in_flight == 0) _by_address.erase(holder.address);
    }
}

void SignInQueue::start(Ticket ticket, Holder holder) {
    ++_by_login[holder.login].running;
    ++_by_address[holder.address].running;
    _running.emplace(ticket, std::move(holder));
}

SignInQueue::Entry SignInQueue::enter(Ticket ticket, const std::string& login, const std::string& address, bool known) {
    const auto in_flight = [](const auto& map, const std::string& key) {
        auto it = map.find(key);
        return it == map.end() ? std::size_t{0} : it->second.in_flight;
    };
    // Shares are checked before any count changes, so a busy answer leaves nothing to undo.
    if (in_flight(_by_login, login) >= _settings.per_account ||
        in_flight(_by_address, address_key(address)) >= _settings.per_address)
        return Entry::busy;
    const int workers = std::max(1, _settings.workers);
    Holder holder{login, address_key(address)};
    if (running() < workers && _waiting.empty()) {
        hold(holder, +1);
        start(ticket, std::move(holder));
        return Entry::run;
    }
    // A known login counts only the known ones ahead, because pick() serves them before strangers.
    // With 2 workers, a 0.5 s average and a 3 s bound, 11 ahead gives 12 * 0.5 / 2 = 3.0 and still
    // joins; 12 ahead gives 3.25 and is busy.
    const std::size_t ahead = known ? static_cast<std::size_t>(std::count_if(_waiting.begin(), _waiting.end(),
                                                                             [](const Waiting& w) { return w.known; }))
                                    : _waiting.size();
    const double expected = static_cast<double>(ahead + 1) * _derivation_seconds / workers;
    if (expected > _settings.wait_seconds) return Entry::busy;
    hold(holder, +1);
    _waiting.push_back(Waiting{ticket, std::move(holder), known});
    return Entry::wait;
}

void SignInQueue::withdraw(Ticket ticket) {
    auto it = std::find_if(_waiting.begin(), _waiting.end(), [&](const Waiting& w) { return w.ticket == ticket; });
    // A ticket already granted or gone is left alone, so a late withdrawal cannot lower the counts
    // of a running one.
    if (it == _waiting.end()) return;
    hold(it->holder, -1);
    _waiting.erase(it);
}

std::optional<std::list<SignInQueue::Waiting>::iterator> SignInQueue::pick() {
    const auto running_of = [](const auto& map, const std::string& key) {
        auto it = map.find(key);
        return it == map.end() ? std::size_t{0} : it->second.running;
    };
    std::optional<std::list<Waiting>::iterator> best;
    std::tuple<bool, std::size_t, std::size_t> best_rank{};
    for (auto it = _waiting.begin(); it != _waiting.end(); ++it) {
        // Known logins first; then the account, then the address, with the
        // fewest derivations running. Arrival order breaks ties.
        const std::tuple<bool, std::size_t, std::size_t> rank{!it->known, running_of(_by_login, it->holder.login),
                                                              running_of(_by_address, it->holder.address)};
        if (!best || rank < best_rank) {
            best = it;
            best_rank = rank;
        }
    }
    return best;
}

std::vector<SignInQueue::Ticket> SignInQueue::finished(Ticket ticket, double seconds) {
    // Must run before free_worker() removes the ticket. A fifth of each new time goes in: from 0.5
    // s, a derivation of 1.0 s moves the average to 0.6 s.
    if (_running.count(ticket)) _derivation_seconds = 0.8 * _derivation_seconds + 0.2 * seconds;
    return free_worker(ticket);
}

std::vector<SignInQueue::Ticket> SignInQueue::skipped(Ticket ticket) { return free_worker(ticket); }

std::vector<SignInQueue::Ticket> SignInQueue::free_worker(Ticket ticket) {
    std::vector<Ticket> granted;
    auto done = _running.find(ticket);
    if (done == _running.end()) return granted;
    const Holder holder = std::move(done->second);
    _running.erase(done);
    --_by_login[holder.login].running;
    --_by_address[holder.address].running;
    hold(holder, -1);
    // start() raises the running counts inside the loop, so the next pick() already ranks by the
    // grant just made.
    while (running() < std::max(1, _settings.workers)) {
        auto next = pick();
        if (!next) break;
        Waiting chosen = std::move(**next);
        _waiting.erase(*next);
        granted.push_back(chosen.ticket);
        start(chosen.ticket, std::move(chosen.holder));
    }
    return granted;
}

}  // namespace wvl::party
