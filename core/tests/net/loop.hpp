// Running the event loop from a test: until a condition holds, or until a
// coroutine finishes, with a deadline so that a fault fails instead of hanging.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace quorvel::test {

using namespace std::chrono_literals;

// Runs handlers until `done()` is true; false when `limit` passed first.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (io.stopped()) io.restart();
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.run_one_for(10ms);
        if (io.stopped()) io.restart();
    }
    return true;
}

// Runs the loop for a while (to show that something does NOT happen).
inline void runFor(boost::asio::io_context& io, std::chrono::milliseconds span) {
    runUntil(io, [] { return false; }, span);
}

// Runs `op` to completion on the loop; rethrows what it threw.
template <class T>
T await(boost::asio::io_context& io, boost::asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result;
    if constexpr (std::is_void_v<T>) {
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
            error = e;
            finished = true;
        });
    } else {
        boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
            error = e;
            if (!e) result = std::move(value);
            finished = true;
        });
    }
    if (!runUntil(io, [&] { return finished; }, limit)) throw std::runtime_error("test: operation did not finish in time");
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace quorvel::test
