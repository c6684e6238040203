// The two queue primitives the git area runs on: a coalescing single-flight
// refresher (`InvalidateSync`) and a one-permit lock (`AsyncLock`). Small local
// forms with the sync engine's interface, so that the shared ones replace them
// by changing this header alone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>

namespace quorvel::git {

namespace detail {

// Waiters of a queue or a lock: a timer that waits until cancelled, and a
// mark for a wake that came before the wait began (co_spawn may run a
// command inline, before the waiter has suspended).
class Wakers {
public:
    struct Waiter {
        explicit Waiter(const boost::asio::any_io_executor& executor)
            : timer(executor, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        bool woken = false;
    };

    std::shared_ptr<Waiter> add(const boost::asio::any_io_executor& executor) {
        auto waiter = std::make_shared<Waiter>(executor);
        list_.push_back(waiter);
        return waiter;
    }
    static boost::asio::awaitable<void> wait(std::shared_ptr<Waiter> waiter) {
        if (waiter->woken) co_return;
        co_await waiter->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    bool empty() const { return list_.empty(); }
    void wakeFirst() {
        if (list_.empty()) return;
        wake(*list_.front());
        list_.pop_front();
    }
    void wakeAll() {
        for (auto& w : list_) wake(*w);
        list_.clear();
    }

private:
    static void wake(Waiter& w) {
        w.woken = true;
        w.timer.cancel();
    }
    std::deque<std::shared_ptr<Waiter>> list_;
};

}  // namespace detail

// Runs one command, never two at once; invalidations during a run cause
// exactly one more run. The command must not throw (failures are its own business).
class InvalidateSync {
public:
    using Command = std::function<boost::asio::awaitable<void>()>;

    InvalidateSync(boost::asio::any_io_executor executor, Command command)
        : state_(std::make_shared<State>(std::move(executor), std::move(command))) {}
    ~InvalidateSync() { stop(); }
    InvalidateSync(const InvalidateSync&) = delete;
    InvalidateSync& operator=(const InvalidateSync&) = delete;

    void invalidate() {
        auto& s = *state_;
        if (s.stopped) return;
        if (s.invalidated) {
            s.invalidatedDouble = true;
            return;
        }
        s.invalidated = true;
        boost::asio::co_spawn(s.executor, run(state_), boost::asio::detached);
    }
    boost::asio::awaitable<void> invalidateAndAwait() {
        auto state = state_;
        if (state->stopped) co_return;
        auto timer = state->waiters.add(state->executor);
        invalidate();
        co_await detail::Wakers::wait(std::move(timer));
    }
    boost::asio::awaitable<void> awaitQueue() {
        auto state = state_;
        if (state->stopped || (!state->invalidated && state->waiters.empty())) co_return;
        co_await detail::Wakers::wait(state->waiters.add(state->executor));
    }
    void stop() {
        auto& s = *state_;
        if (s.stopped) return;
        s.stopped = true;
        s.waiters.wakeAll();
    }
    bool stopped() const { return state_->stopped; }

private:
    struct State {
        State(boost::asio::any_io_executor e, Command c) : executor(std::move(e)), command(std::move(c)) {}
        boost::asio::any_io_executor executor;
        Command command;
        bool invalidated = false, invalidatedDouble = false, stopped = false;
        detail::Wakers waiters;
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<State> state) {
        for (;;) {
            try {
                co_await state->command();
            } catch (...) {
            }
            if (state->stopped) {
                state->waiters.wakeAll();
                co_return;
            }
            if (state->invalidatedDouble) {
                state->invalidatedDouble = false;
                continue;
            }
            state->invalidated = false;
            state->waiters.wakeAll();
            co_return;
        }
    }

    std::shared_ptr<State> state_;
};

// A one-permit lock; waiters get it in arrival order.
class AsyncLock {
    struct State {
        explicit State(boost::asio::any_io_executor e) : executor(std::move(e)) {}
        boost::asio::any_io_executor executor;
        bool locked = false;
        detail::Wakers waiters;
    };

public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                release();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Guard() { release(); }
        void release() {
            if (!state_) return;
            // The permit passes straight to the next waiter, if any.
            if (state_->waiters.empty()) state_->locked = false;
            else state_->waiters.wakeFirst();
            state_.reset();
        }

    private:
        std::shared_ptr<State> state_;
    };

    explicit AsyncLock(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

    boost::asio::awaitable<Guard> lock() {
        auto state = state_;
        if (!state->locked) {
            state->locked = true;
            co_return Guard(state);
        }
        co_await detail::Wakers::wait(state->waiters.add(state->executor));
        co_return Guard(state);
    }
    bool locked() const { return state_->locked; }

private:
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::git
