/*
 * A bounded in-memory log behind one mutex. append stores a line, drops the oldest lines beyond
 * kMaxLines, then calls a snapshot of the listeners; reads, clears and listener changes take the
 * same lock.
 */
#include "log/dev_log.hpp"

namespace quorvel::log {

void DevLog::append(std::string line) {
    // Copied under the lock, so a listener removed during this call may still receive this line.
    std::vector<Listener> listeners;
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
        while (lines_.size() > kMaxLines) lines_.pop_front();
        for (auto& [id, listener] : listeners_) listeners.push_back(listener);
    }
    // Called outside the lock so that a listener may read the log.
    for (auto& listener : listeners) listener(line);
}

std::vector<std::string> DevLog::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

void DevLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

std::uint64_t DevLog::addListener(Listener listener) {
    std::lock_guard lock(mutex_);
    // Ids start at 1 and are never handed out twice.
    auto id = nextListener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void DevLog::removeListener(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    listeners_.erase(id);
}

DevLog& devLog() {
    // A function-local static, constructed once on first call, even under concurrent first calls.
    static DevLog instance;
    return instance;
}

}  // namespace quorvel::log
