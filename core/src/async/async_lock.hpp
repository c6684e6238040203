// A one-permit asynchronous lock. Waiters get the permit in arrival order, each
// on a fresh turn of the event loop. The permit is held by a Guard and returned
// when it is destroyed (also when the holder throws or is cancelled).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <type_traits>

namespace quorvel::async {

class AsyncLock {
    struct Waiter;
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        ~Guard() { release(); }
        void release();

    private:
        std::shared_ptr<State> state_;
    };

    explicit AsyncLock(boost::asio::any_io_executor executor);

    // Waits for the permit. A waiter cancelled before its turn leaves the queue.
    boost::asio::awaitable<Guard> lock();

    // Runs `fn` (returning an awaitable) while holding the permit.
    template <class F>
    auto inLock(F fn) -> std::invoke_result_t<F&> {
        auto guard = co_await lock();
        co_return co_await fn();
    }

    bool locked() const;
    std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::async
