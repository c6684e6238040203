/*
 * Implements the one-permit lock on a shared State that holds the held flag and a queue of
 * waiters, each parked on a timer that never expires by itself. Releasing either clears held or
 * marks the front waiter granted and cancels its timer, so the permit passes straight on without
 * held ever dropping. LeaveQueue keeps the queue consistent when a wait ends any other way.
 */
#include "async/async_lock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace quorvel::async {

namespace asio = boost::asio;

// The timer is set to the largest time point so it completes only when cancelled; granted tells a
// hand-over apart from any other cancel.
struct AsyncLock::Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : timer(executor, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool granted = false;
};

// Guards share this State, so a permit can still be returned after the AsyncLock itself is
// destroyed.
struct AsyncLock::State {
    asio::any_io_executor executor;
    bool held = false;
    std::deque<std::shared_ptr<Waiter>> waiters;

    void release() {
        if (waiters.empty()) {
            held = false;
            return;
        }
        // Hand the permit on: the waiter resumes from the timer's completion, a fresh turn.
        auto next = waiters.front();
        waiters.pop_front();
        next->granted = true;
        next->timer.cancel();
    }
};

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        // The permit this guard already holds is returned before it takes the other's.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncLock::Guard::release() {
    // Moving state_ out empties the guard, so a second release or the destructor does nothing.
    if (auto state = std::move(state_)) state->release();
}

AsyncLock::AsyncLock(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
    state_->executor = std::move(executor);
}

namespace {

template <class State, class Waiter>
class LeaveQueue {
public:
    LeaveQueue(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
        : state_(std::move(state)), waiter_(std::move(waiter)) {}
    ~LeaveQueue() {
        if (keep) return;
        // A waiter that was granted the permit but leaves anyway passes it on; a waiter still
        // queued is simply removed.
        if (waiter_->granted) {
            state_->release();
        } else {
            auto& q = state_->waiters;
            q.erase(std::remove(q.begin(), q.end(), waiter_), q.end());
        }
    }
    bool keep = false;

private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Waiter> waiter_;
};

}  // namespace

asio::awaitable<AsyncLock::Guard> AsyncLock::lock() {
    using Leave = LeaveQueue<State, Waiter>;
    auto state = state_;
    // An uncontended lock is taken without suspending.
    if (!state->held) {
        state->held = true;
        co_return Guard(state);
    }
    auto waiter = std::make_shared<Waiter>(state->executor);
    state->waiters.push_back(waiter);
    // Whatever ends the wait without a hand-over (cancellation, a throw before
    // the wait began) leaves the queue; a permit handed over is returned.
    Leave leave(state, waiter);
    co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A cancel that was not a hand-over means the wait was aborted; leave's destructor then
    // removes the waiter from the queue.
    if (!waiter->granted) throw boost::system::system_error(asio::error::operation_aborted);
    const auto cs = co_await asio::this_coro::cancellation_state;
    // A hand-over that arrives together with cancellation is refused, and leave passes the permit
    // to the next waiter.
    if (cs.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    // From here the Guard owns the permit, so leave must not return it.
    leave.keep = true;
    co_return Guard(state);
}

bool AsyncLock::locked() const { return state_->held; }

std::size_t AsyncLock::waiting() const { return state_->waiters.size(); }

}  // namespace quorvel::async
