// Coalescing single-flight queues. `InvalidateSync` runs one command, never two
// at once: invalidations during a run ask for exactly one more run. `ValueSync`
// processes the latest of the values set, one at a time. Both run their command
// inside the retry runner until it succeeds, and stop for good on stop() or
// destruction (the run in flight is cancelled; waiters are released).
#pragma once

#include "net/cancel_scope.hpp"
#include "sync/backoff.hpp"
#include "sync/waiters.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace quorvel::sync {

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

template <class T>
class ValueSync {
public:
    using Command = std::function<boost::asio::awaitable<void>(T value)>;

    ValueSync(boost::asio::any_io_executor executor, Command command, BackoffOptions backoff = {})
        : state_(std::make_shared<State>(std::move(executor), std::move(command), std::move(backoff))) {}
    ~ValueSync() { stop(); }
    ValueSync(const ValueSync&) = delete;
    ValueSync& operator=(const ValueSync&) = delete;

    void setValue(T value) {
        auto& s = *state_;
        if (s.stopped) return;
        s.pending = std::move(value);
        if (s.running) return;
        s.running = true;
        s.scope.spawn(s.executor, run(state_));
    }
    boost::asio::awaitable<void> setValueAndAwait(T value) {
        auto state = state_;
        if (state->stopped) co_return;
        const auto ticket = state->waiters.add(state->executor);
        setValue(std::move(value));
        auto wait = state->waiters.wait(ticket);
        co_await std::move(wait);
    }
    boost::asio::awaitable<void> awaitQueue() {
        auto state = state_;
        if (state->stopped || (!state->running && state->waiters.empty())) co_return;
        const auto ticket = state->waiters.add(state->executor);
        auto wait = state->waiters.wait(ticket);
        co_await std::move(wait);
    }
    void stop() {
        auto& s = *state_;
        if (s.stopped) return;
        s.stopped = true;
        s.pending.reset();
        s.waiters.releaseAll();
        s.scope.cancel();
    }
    bool running() const { return state_->running; }
    bool stopped() const { return state_->stopped; }

private:
    struct State {
        State(boost::asio::any_io_executor e, Command c, BackoffOptions b)
            : executor(std::move(e)), command(std::move(c)), backoff(std::move(b)) {}
        boost::asio::any_io_executor executor;
        Command command;
        Backoff backoff;
        std::optional<T> pending;
        bool running = false;
        bool stopped = false;
        Waiters waiters;
        net::CancelScope scope;
    };

    class Done {
    public:
        explicit Done(State& s) : s_(s) {}
        ~Done() {
            s_.running = false;
            s_.waiters.releaseAll();
        }

    private:
        State& s_;
    };

    static boost::asio::awaitable<void> run(std::shared_ptr<State> state) {
        Done done(*state);
        while (!state->stopped && state->pending) {
            T value = std::move(*state->pending);
            state->pending.reset();
            Command command = state->command;
            std::function<boost::asio::awaitable<void>()> op = [command, value]() { return command(value); };
            std::function<bool()> stop = [weak = std::weak_ptr<State>(state)] {
                auto s = weak.lock();
                return !s || s->stopped;
            };
            auto attempt = state->backoff(std::move(op), std::move(stop));
            try {
                co_await std::move(attempt);
            } catch (const BackoffStopped&) {
                co_return;
            }
        }
    }

    std::shared_ptr<State> state_;
};

}  // namespace quorvel::sync
