/*
 * Runs one callback per arming on an asio steady timer. Each start() makes a fresh Armed record
 * that armed_ and the pending wait share, and cancel() or the destructor marks it not live.
 */
#include "async/timer.hpp"

namespace quorvel::async {

namespace asio = boost::asio;

struct AsioTimer::Armed {
    explicit Armed(const asio::any_io_executor& e) : timer(e) {}
    asio::steady_timer timer;
    std::function<void()> fire;
    bool live = true;
};

AsioTimer::AsioTimer(asio::any_io_executor executor) : executor_(std::move(executor)) {}

AsioTimer::~AsioTimer() { cancel(); }

void AsioTimer::start(std::chrono::milliseconds delay, std::function<void()> fire) {
    cancel();
    auto armed = std::make_shared<Armed>(executor_);
    armed->fire = std::move(fire);
    armed->timer.expires_after(delay);
    armed_ = armed;
    // The error code is ignored; only live decides. armed_ is reset and fire is moved out before
    // the call, so running() is false inside fire and fire may start the timer again.
    armed->timer.async_wait([this, armed](const boost::system::error_code&) {
        if (!armed->live) return;
        armed->live = false;
        armed_.reset();
        auto fire = std::move(armed->fire);
        fire();
    });
}

void AsioTimer::cancel() {
    if (!armed_) return;
    armed_->live = false;
    armed_->fire = nullptr;
    armed_->timer.cancel();
    armed_.reset();
}

bool AsioTimer::running() const { return armed_ != nullptr; }

}  // namespace quorvel::async
