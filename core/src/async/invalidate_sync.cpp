/*
 * Runs a command until it succeeds, with at most one run at a time, and merges requests that
 * arrive meanwhile. The first invalidate spawns run in the cancel scope; later ones during that
 * run set invalidatedDouble, which makes run go once more after success, so any number of them
 * cost one extra run. Waiters registered through invalidateAndAwait or awaitQueue are released
 * when a run ends with no request pending, or on stop.
 */
#include "async/invalidate_sync.hpp"

namespace quorvel::async {

namespace asio = boost::asio;

// Shared between this object and the running coroutine, so run can still read stopped after the
// InvalidateSync is gone.
struct InvalidateSync::State {
    State(asio::any_io_executor e, Command c, BackoffOptions b)
        : executor(std::move(e)), command(std::move(c)), backoff(std::move(b)) {}
    asio::any_io_executor executor;
    Command command;
    Backoff backoff;
    bool invalidated = false;
    bool invalidatedDouble = false;
    bool stopped = false;
    Waiters waiters;
    net::CancelScope scope;
};

InvalidateSync::InvalidateSync(asio::any_io_executor executor, Command command, BackoffOptions backoff)
    : state_(std::make_shared<State>(std::move(executor), std::move(command), std::move(backoff))) {}

InvalidateSync::~InvalidateSync() { stop(); }

void InvalidateSync::invalidate() {
    auto& s = *state_;
    if (s.stopped) return;
    if (!s.invalidated) {
        s.invalidated = true;
        // A pending repeat is cleared when a new run starts.
        s.invalidatedDouble = false;
        s.scope.spawn(s.executor, run(state_));
    } else {
        s.invalidatedDouble = true;
    }
}

asio::awaitable<void> InvalidateSync::invalidateAndAwait() {
    auto state = state_;
    if (state->stopped) co_return;
    // The ticket is registered before invalidate, so this waiter is among those the coming run
    // releases.
    const auto ticket = state->waiters.add(state->executor);
    invalidate();
    auto wait = state->waiters.wait(ticket);
    co_await std::move(wait);
}

asio::awaitable<void> InvalidateSync::awaitQueue() {
    auto state = state_;
    // With no run going and nobody waiting, there is nothing to await.
    if (state->stopped || (!state->invalidated && state->waiters.empty())) co_return;
    const auto ticket = state->waiters.add(state->executor);
    auto wait = state->waiters.wait(ticket);
    co_await std::move(wait);
}

void InvalidateSync::stop() {
    auto& s = *state_;
    if (s.stopped) return;
    s.stopped = true;
    // Waiters are released before the running command is cancelled, so none stays suspended.
    s.waiters.releaseAll();
    s.scope.cancel();
}

bool InvalidateSync::invalidated() const { return state_->invalidated; }
bool InvalidateSync::invalidatedDouble() const { return state_->invalidatedDouble; }
bool InvalidateSync::stopped() const { return state_->stopped; }

asio::awaitable<void> InvalidateSync::run(std::shared_ptr<State> state) {
    for (;;) {
        // (The awaitable is made in its own statement: GCC 12 mishandles lambda
        // temporaries inside a co_await expression.)
        std::function<bool()> stop = [weak = std::weak_ptr<State>(state)] {
            auto s = weak.lock();
            return !s || s->stopped;
        };
        // The backoff retries the command until it succeeds, or until the stop check finds the
        // state gone or stopped.
        auto attempt = state->backoff(state->command, std::move(stop));
        try {
            co_await std::move(attempt);
        } catch (const BackoffStopped&) {
        }
        if (state->stopped) {
            state->waiters.releaseAll();
            co_return;
        }
        // A request that arrived during the run gets exactly one more run.
        if (state->invalidatedDouble) {
            state->invalidatedDouble = false;
            continue;
        }
        // Cleared before waiters are released, so a waiter that invalidates again starts a fresh
        // run.
        state->invalidated = false;
        state->waiters.releaseAll();
        co_return;
    }
}

}  // namespace quorvel::async
