// SignIns: a password sign-in's wait for a key-derivation worker, and the
// worker handed on when it is free.

#include <asio/steady_timer.hpp>

#include "protocol/async_helpers.h"
#include "server/party/sign_ins.h"

namespace wvl::party {

// A returned ticket holds a worker until it is passed to derivation_done(), so the caller must do
// that on every path; nullopt holds nothing. The timer doubles as the wake-up: it expires after
// sign_in_wait or is cancelled by a grant, and `granted` tells which, so a grant arriving just
// after expiry still counts.
asio::awaitable<std::optional<SignInQueue::Ticket>> SignIns::derivation_slot(PeerConnection& connection,
                                                                             const std::string& login, bool known) {
    const SignInQueue::Ticket ticket = ++_next_ticket;
    switch (_queue.enter(ticket, login, connection.peer(), known)) {
        case SignInQueue::Entry::run: co_return ticket;
        case SignInQueue::Entry::busy: co_return std::nullopt;
        case SignInQueue::Entry::wait: break;
    }
    auto waiter = std::make_shared<Waiter>(Waiter{asio::steady_timer(_book), connection.gone_flag()});
    _waiters.emplace(ticket, waiter);
    ++_stats.sign_ins_waiting;
    waiter->timer.expires_after(_options.sign_in_wait);
    const auto waited_from = std::chrono::steady_clock::now();
    co_await waiter->timer.async_wait(use_tuple);
    _metrics.queue_wait.observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - waited_from).count());
    if (!waiter->granted) {
        _queue.withdraw(ticket);
        // derivation_done() may already have removed this waiter because its client was gone; the
        // erase result keeps the gauge from being lowered twice.
        if (_waiters.erase(ticket) > 0) --_stats.sign_ins_waiting;
        co_return std::nullopt;
    }
    co_return ticket;
}

void SignIns::derivation_done(SignInQueue::Ticket ticket, std::optional<double> took) {
    std::vector<SignInQueue::Ticket> granted = took ? _queue.finished(ticket, *took) : _queue.skipped(ticket);
    // Skipping a client that has left frees its worker again, which can grant further tickets, so
    // rounds repeat until one adds none.
    while (!granted.empty()) {
        std::vector<SignInQueue::Ticket> more;
        for (SignInQueue::Ticket next : granted) {
            auto it = _waiters.find(next);
            if (it == _waiters.end()) continue;
            auto waiter = it->second;
            _waiters.erase(it);
            --_stats.sign_ins_waiting;
            waiter->timer.cancel();
            if (waiter->gone->load()) {
                for (auto t : _queue.skipped(next)) more.push_back(t);
                continue;
            }
            waiter->granted = true;
        }
        granted = std::move(more);
    }
}

asio::awaitable<void> SignIns::sign_in_busy(PeerConnection& connection) {
    ++_stats.sign_ins_busy;
    _admission.sign_in_busy();
    _metrics.count_refusal("sign_in_queue_full");
    asio::steady_timer pause(_book);
    // Counted from accept: with a spacing of 1 s, a refusal 0.3 s in waits another 0.7 s, while
    // one that already queued for 3 s closes without further delay.
    pause.expires_at(connection.accepted() + _options.busy_spacing);
    co_await pause.async_wait(use_tuple);
    connection.close("sign-in queue full: closed for a retry");
}

}  // namespace wvl::party
