/*
 * Runs one io_context per thread: the book's on the caller of run(), each other one on a thread
 * started there. Every context also carries a lag_loop coroutine that records its lateness and a
 * beat, kept in atomics so that other threads can read them. stop_book() ends the book's context,
 * and run() then stops and joins the rest; drop_pending() comes after that, once no thread runs a
 * context.
 */
#include "server/party/network_threads.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>

#include "protocol/async_helpers.h"

namespace wvl::party {

namespace {

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

NetworkThreads::NetworkThreads(int count, Note note) : _note(std::move(note)) {
    // The bound is inclusive because slot 0 is the book's: a count of 4 makes five contexts, and 0
    // still makes two.
    for (int t = 0; t <= std::max(1, count); ++t) _contexts.push_back(std::make_unique<NetworkContext>());
    _lags = std::make_unique<std::atomic<double>[]>(_contexts.size());
    _beats = std::make_unique<std::atomic<std::int64_t>[]>(_contexts.size());
    for (std::size_t t = 0; t < _contexts.size(); ++t) _beats[t] = steady_ms();
}

NetworkThreads::~NetworkThreads() {
    stop_book();
    stop_others();
}

std::vector<asio::io_context*> NetworkThreads::network_contexts() const {
    std::vector<asio::io_context*> out;
    for (std::size_t t = 1; t < _contexts.size(); ++t) out.push_back(_contexts[t].get());
    return out;
}

void NetworkThreads::run() {
    for (std::size_t t = 0; t < _contexts.size(); ++t) _beats[t] = steady_ms();
    for (std::size_t t = 0; t < _contexts.size(); ++t)
        asio::co_spawn(*_contexts[t], lag_loop(t), [this](const std::exception_ptr& error) {
            if (error) _note("lag timer failed");
        });
    for (std::size_t t = 1; t < _contexts.size(); ++t) {
        _threads.emplace_back([this, &context = *_contexts[t]] {
            auto busy = asio::make_work_guard(context);
            run_context(context);
        });
    }
    run_context(book());
    stop_others();
}

void NetworkThreads::run_context(NetworkContext& context) {
    for (;;) {
        try {
            // A throw leaves the context unstopped, so run() can be called again and goes on with
            // the jobs still queued.
            context.run();
            return;
        } catch (const std::exception& e) {
            _note(std::string("job failed: ") + e.what());
        } catch (...) {
            _note("job failed");
        }
    }
}

bool NetworkThreads::all_alive(std::chrono::milliseconds within) const {
    const auto now = steady_ms();
    for (std::size_t t = 0; t < _contexts.size(); ++t)
        if (now - _beats[t].load() > within.count()) return false;
    return true;
}

void NetworkThreads::stop_others() {
    for (std::size_t t = 1; t < _contexts.size(); ++t) _contexts[t]->stop();
    for (auto& thread : _threads) thread.join();
    // With the list empty, the destructor can call this again after run() has already joined the
    // threads.
    _threads.clear();
}

void NetworkThreads::drop_pending() {
    for (auto& context : _contexts) context->drop_pending();
}

asio::awaitable<void> NetworkThreads::lag_loop(std::size_t thread) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // Each due time is counted from now, so lateness does not add up: a timer set for 500 ms
        // that resumes after 620 ms records 0.12.
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        timer.expires_at(due);
        auto [error] = co_await timer.async_wait(use_tuple);
        if (error) co_return;
        _lags[thread] = std::chrono::duration<double>(std::chrono::steady_clock::now() - due).count();
        _beats[thread] = steady_ms();
    }
}

}  // namespace wvl::party
