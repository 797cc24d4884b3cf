#pragma once

// Small coroutine helpers shared by the network session and its tests.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <variant>

namespace wvl {

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Sleeps for the given time; a cancelled sleep throws operation_aborted.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// Runs an operation and hands back its result or its exception, so that a
// race with a timer (`||`) ends as soon as the operation fails instead of
// waiting for the timer.
template <class T>
asio::awaitable<std::variant<T, std::exception_ptr>> settle(asio::awaitable<T> operation) {
    try {
        co_return std::variant<T, std::exception_ptr>(std::in_place_index<0>, co_await std::move(operation));
    } catch (...) {
        co_return std::variant<T, std::exception_ptr>(std::in_place_index<1>, std::current_exception());
    }
}

}  // namespace wvl
