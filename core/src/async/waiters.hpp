// Coroutines parked until a queue becomes idle; released all at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace quorvel::async {

class Waiters {
public:
    struct Entry {
        explicit Entry(const boost::asio::any_io_executor& executor)
            : timer(executor, boost::asio::steady_timer::time_point::max()) {}
        boost::asio::steady_timer timer;
        bool released = false;
    };
    using Ticket = std::shared_ptr<Entry>;

    // Registers a waiter now, so that a release before the wait begins (a run
    // can start and finish inline) still counts.
    Ticket add(const boost::asio::any_io_executor& executor) {
        auto t = std::make_shared<Entry>(executor);
        list_.push_back(t);
        return t;
    }
    // Waits until released. The ticket is held by value: the frame outlives the
    // caller's statement.
    boost::asio::awaitable<void> wait(Ticket ticket) {
        Leave leave(this, ticket);
        if (ticket->released) co_return;
        co_await ticket->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    void releaseAll() {
        auto list = std::move(list_);
        list_.clear();
        for (auto& t : list) {
            t->released = true;
            t->timer.cancel();
        }
    }
    bool empty() const { return list_.empty(); }

private:
    class Leave {
    public:
        Leave(Waiters* self, const Ticket& t) : self_(self), t_(t) {}
        ~Leave() { self_->remove(t_); }

    private:
        Waiters* self_;
        Ticket t_;
    };
    void remove(const Ticket& t) { list_.erase(std::remove(list_.begin(), list_.end(), t), list_.end()); }
    std::vector<Ticket> list_;
};

}  // namespace quorvel::async
