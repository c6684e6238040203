// Coalesces `activity` events per session: a significant change (first event of
// a session, `active` or `thinking` flipped, or `activeAt` more than a minute
// past the last emitted one) flushes everything pending at once; anything else
// waits for one timer, so a busy session costs one store update per delay.
#pragma once

#include "async/timer.hpp"
#include "formats/updates.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace quorvel::sync {

class ActivityUpdateAccumulator {
public:
    using Pending = std::map<std::string, formats::ActivityEvent>;
    using FlushHandler = std::function<void(const Pending& updates)>;

    static constexpr std::chrono::milliseconds kDefaultDelay{500};
    static constexpr std::int64_t kSignificantActiveAtStepMs = 60'000;

    ActivityUpdateAccumulator(FlushHandler handler, std::chrono::milliseconds delay,
                              std::unique_ptr<async::OneShotTimer> timer);

    void addUpdate(const formats::ActivityEvent& event);
    void flushPendingUpdates();
    void cancel();  // drops the timer and whatever is pending
    std::size_t pendingCount() const { return pending_.size(); }

private:
    struct Emitted {
        bool active = false;
        bool thinking = false;
        std::int64_t activeAt = 0;
    };
    bool significant(const formats::ActivityEvent& event) const;

    FlushHandler handler_;
    std::chrono::milliseconds delay_;
    std::unique_ptr<async::OneShotTimer> timer_;
    Pending pending_;
    std::map<std::string, Emitted> emitted_;
};

}  // namespace quorvel::sync
