#pragma once

// Work handed to a thread pool from a coroutine on a network thread.

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <type_traits>
#include <utility>

namespace wvl::party {

// Runs `work` on the pool and resumes the awaiting coroutine on `home` with
// the result or the exception. Not a coroutine itself: the work travels in
// the initiation, never through a coroutine frame's parameters.
template <class Work>
auto on_pool(asio::thread_pool& pool, asio::any_io_executor home, Work work) {
    using Result = std::invoke_result_t<Work>;
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Result)>(
        [&pool, home](auto handler, Work job) {
            asio::post(pool, [home, job = std::move(job), handler = std::move(handler)]() mutable {
                std::exception_ptr error;
                Result result{};
                try {
                    result = job();
                } catch (...) {
                    error = std::current_exception();
                }
                // Both move on: only the home thread holds the exception from here.
                asio::post(home,
                           [handler = std::move(handler), error = std::move(error),
                            result = std::move(result)]() mutable { std::move(handler)(error, std::move(result)); });
            });
        },
        asio::use_awaitable, std::move(work));
}

}  // namespace wvl::party
