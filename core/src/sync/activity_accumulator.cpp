/*
 * Activity events go into a pending map keyed by session id, where a later event replaces an
 * earlier one. Each is compared against `emitted_`, the last values handed to the handler for that
 * id. A significant event cancels the timer and flushes at once. Any other event waits for the
 * one-shot timer, which is started only when it is not already running.
 */
#include "sync/activity_accumulator.hpp"

namespace quorvel::sync {

ActivityUpdateAccumulator::ActivityUpdateAccumulator(FlushHandler handler, std::chrono::milliseconds delay,
                                                     std::unique_ptr<async::OneShotTimer> timer)
    : handler_(std::move(handler)), delay_(delay), timer_(std::move(timer)) {}

bool ActivityUpdateAccumulator::significant(const formats::ActivityEvent& event) const {
    const auto it = emitted_.find(event.id);
    if (it == emitted_.end()) return true;
    const auto& last = it->second;
    return last.active != event.active || last.thinking != event.thinking ||
           event.activeAt - last.activeAt > kSignificantActiveAtStepMs;
}

void ActivityUpdateAccumulator::addUpdate(const formats::ActivityEvent& event) {
    if (significant(event)) {
        timer_->cancel();
        pending_[event.id] = event;
        flushPendingUpdates();
        return;
    }
    pending_[event.id] = event;
    if (!timer_->running()) timer_->start(delay_, [this] { flushPendingUpdates(); });
}

void ActivityUpdateAccumulator::flushPendingUpdates() {
    if (pending_.empty()) return;
    Pending batch = std::move(pending_);
    pending_.clear();
    // `emitted_` is updated before the handler runs, so the next comparison is made against this
    // batch. `cancel` leaves `emitted_` alone; only pending events are dropped.
    for (const auto& [id, e] : batch) emitted_[id] = Emitted{e.active, e.thinking, e.activeAt};
    handler_(batch);
}

void ActivityUpdateAccumulator::cancel() {
    timer_->cancel();
    pending_.clear();
}

}  // namespace quorvel::sync
