/*
 * Computes the retry waits and supplies the default timer delay that Backoff's retry loop uses
 * between attempts.
 */
#include "async/backoff.hpp"

#include <boost/asio/cancellation_state.hpp>

#include <sodium.h>

#include <algorithm>

namespace quorvel::async {

namespace asio = boost::asio;

// For example, with 250 and 1000 ms over 50 failures, failure 10 gives 250 + 750 * 10 / 50 = 400
// ms. Counts below 0 or above the maximum are clamped, and a maximum below 1 counts as 1.
std::int64_t backoffCeiling(const BackoffOptions& options, int failureCount) {
    const std::int64_t maxCount = std::max(1, options.maxFailureCount);
    const std::int64_t n = std::clamp<std::int64_t>(failureCount, 0, maxCount);
    const std::int64_t lo = options.minDelay.count();
    const std::int64_t hi = options.maxDelay.count();
    return lo + (hi - lo) * n / maxCount;
}

asio::awaitable<void> delay(Milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    // Cancelling the awaiting coroutine aborts this wait with operation_aborted.
    co_await timer.async_wait(asio::use_awaitable);
}

Backoff::Backoff(BackoffOptions options) : options_(std::move(options)) {}

Backoff createBackoff(BackoffOptions options) { return Backoff(std::move(options)); }

bool Backoff::shouldStop(const std::function<bool()>& stop) const {
    // The owner is checked only when hasOwner is set.
    if (options_.hasOwner && options_.owner.expired()) return true;
    return stop && stop();
}

asio::awaitable<void> Backoff::wait(int failures) const {
    const auto ceiling = std::max<std::int64_t>(0, backoffCeiling(options_, failures));
    std::int64_t ms = 0;
    if (options_.random) {
        // The result of a supplied random function is clamped to [0, ceiling].
        ms = std::clamp<std::int64_t>(options_.random(ceiling), 0, ceiling);
    } else {
        ms = static_cast<std::int64_t>(randombytes_uniform(static_cast<std::uint32_t>(ceiling) + 1));
    }
    if (options_.delay) {
        co_await options_.delay(Milliseconds(ms));
    } else {
        co_await delay(Milliseconds(ms));
    }
}

asio::awaitable<bool> Backoff::cancelled() {
    // Reads the cancellation state of the coroutine that awaits the runner.
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace quorvel::async
