// A one-shot timer behind an interface, so tests can own time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace quorvel::async {

class OneShotTimer {
public:
    virtual ~OneShotTimer() = default;
    // Calls `fire` once after `delay` unless cancelled first; replaces a running timer.
    virtual void start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
    virtual bool running() const = 0;
};

// On an asio steady timer. Safe to destroy while armed: the callback is dropped.
class AsioTimer : public OneShotTimer {
public:
    explicit AsioTimer(boost::asio::any_io_executor executor);
    ~AsioTimer() override;
    void start(std::chrono::milliseconds delay, std::function<void()> fire) override;
    void cancel() override;
    bool running() const override;

private:
    struct Armed;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<Armed> armed_;
};

}  // namespace quorvel::async
