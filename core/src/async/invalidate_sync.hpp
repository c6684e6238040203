// The coalescing single-flight queue. `InvalidateSync` runs one command, never
// two at once: invalidations during a run ask for exactly one more run. It runs
// its command inside the retry runner until it succeeds, and stops for good on
// stop() or destruction (the run in flight is cancelled; waiters are released).
#pragma once

#include "net/cancel_scope.hpp"
#include "async/backoff.hpp"
#include "async/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace quorvel::async {

class InvalidateSync {
public:
    using Command = std::function<boost::asio::awaitable<void>()>;

    InvalidateSync(boost::asio::any_io_executor executor, Command command, BackoffOptions backoff = {});
    ~InvalidateSync();
    InvalidateSync(const InvalidateSync&) = delete;
    InvalidateSync& operator=(const InvalidateSync&) = delete;

    void invalidate();
    // Invalidates and returns when the queue next becomes idle.
    boost::asio::awaitable<void> invalidateAndAwait();
    // At once when idle and nobody waits; else when the queue becomes idle.
    boost::asio::awaitable<void> awaitQueue();
    void stop();

    bool invalidated() const;
    bool invalidatedDouble() const;
    bool stopped() const;

private:
    struct State;
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::async
