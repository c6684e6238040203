// The retry runner of every server call: runs an operation and, whenever it
// throws, waits a random time that grows with the number of failures and runs
// it again, without limit. It stops (throwing BackoffStopped) when its owner is
// gone or says stop, and ends with asio's operation_aborted when the awaiting
// coroutine is cancelled, so a queue being torn down never retries again.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace quorvel::async {

using Milliseconds = std::chrono::milliseconds;

// Thrown by a runner that was told to stop between attempts.
class BackoffStopped : public std::runtime_error {
public:
    BackoffStopped() : std::runtime_error("Backoff stopped") {}
};

// Waits `delay` on the calling coroutine's executor; replaceable so tests own time.
using DelayFunction = std::function<boost::asio::awaitable<void>(Milliseconds delay)>;
// A uniformly random whole number in [0, ceiling].
using RandomFunction = std::function<std::int64_t(std::int64_t ceiling)>;

struct BackoffOptions {
    Milliseconds minDelay{250};
    Milliseconds maxDelay{1000};
    int maxFailureCount = 50;
    std::function<void(std::exception_ptr error, int failureCount)> onError;
    RandomFunction random;  // empty: libsodium's uniform random
    DelayFunction delay;    // empty: an asio steady timer
    // Set: the runner stops once this expires (its owner was destroyed).
    std::weak_ptr<const void> owner;
    bool hasOwner = false;
};

// minDelay + (maxDelay - minDelay) * n / maxFailureCount, n capped at maxFailureCount.
std::int64_t backoffCeiling(const BackoffOptions& options, int failureCount);

// The default timer-based delay (honours cancellation of the awaiting coroutine).
boost::asio::awaitable<void> delay(Milliseconds ms);

class Backoff {
public:
    explicit Backoff(BackoffOptions options = {});

    // Runs `op` (a callable returning awaitable<T>) until it completes without
    // throwing. `stop` (optional) is asked after each failure.
    template <class Op>
    auto operator()(Op op, std::function<bool()> stop = {}) const -> std::invoke_result_t<Op&> {
        using Awaitable = std::invoke_result_t<Op&>;
        using T = typename Awaitable::value_type;
        for (int failures = 0;;) {
            std::exception_ptr error;
            bool aborted = false;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await op();
                    co_return;
                } else {
                    co_return co_await op();
                }
            } catch (const boost::system::system_error& e) {
                aborted = e.code() == boost::asio::error::operation_aborted;
                error = std::current_exception();
            } catch (...) {
                error = std::current_exception();
            }
            // Cancellation of the awaiting coroutine ends the runner; it is no failure.
            if (aborted && co_await cancelled()) std::rethrow_exception(error);
            if (failures < options_.maxFailureCount) ++failures;
            if (options_.onError) options_.onError(error, failures);
            if (shouldStop(stop)) throw BackoffStopped();
            co_await wait(failures);
            if (shouldStop(stop)) throw BackoffStopped();
        }
    }

    const BackoffOptions& options() const { return options_; }

private:
    bool shouldStop(const std::function<bool()>& stop) const;
    boost::asio::awaitable<void> wait(int failures) const;
    static boost::asio::awaitable<bool> cancelled();

    BackoffOptions options_;
};

Backoff createBackoff(BackoffOptions options);

// The runner with the defaults and no error callback.
template <class Op>
auto backoff(Op op) -> std::invoke_result_t<Op&> {
    static const Backoff runner;
    return runner(std::move(op));
}

}  // namespace quorvel::async
