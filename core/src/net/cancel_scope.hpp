// Starts a detached coroutine that can be cancelled later. Asio releases a
// signal's handler when the coroutine bound to it finishes, and emitting after
// that touches freed memory; the scope emits only while its coroutine runs, and
// each start gets a signal of its own so that an old run never sees a new one's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <exception>
#include <memory>

namespace quorvel::net {

class CancelScope {
public:
    // Starts `op`; a run started earlier is let go (no longer cancelled by this scope).
    template <class Executor>
    void spawn(const Executor& executor, boost::asio::awaitable<void> op) {
        auto state = std::make_shared<State>();
        state_ = state;
        auto slot = state->signal.slot();
        // Asio delivers a cancellation through a handler it posts, which still points
        // into the signal; when the run ends before that handler has run, the signal
        // must outlive it. The release is posted after the end, so it runs later.
        boost::asio::co_spawn(executor, run(state, std::move(op)),
                              boost::asio::bind_cancellation_slot(slot, [state, executor](std::exception_ptr) mutable {
                                  boost::asio::post(executor, [kept = std::move(state)] {});
                              }));
    }
    void cancel() {
        if (state_ && state_->running) state_->signal.emit(boost::asio::cancellation_type::terminal);
    }

private:
    struct State {
        boost::asio::cancellation_signal signal;
        bool running = true;
    };
    static boost::asio::awaitable<void> run(std::shared_ptr<State> state, boost::asio::awaitable<void> op) {
        struct Finished {
            State& s;
            ~Finished() { s.running = false; }
        } finished{*state};
        co_await std::move(op);
    }
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
