/*
 * Holds each session's git status by id and collects the ids that changed until take() hands them
 * over and resets the record. apply() runs the hook first, even for null or for an id it then
 * ignores, and signals only real changes; forget() records the id but leaves the signal to the
 * next change.
 */
#include "store/git_status_slice.hpp"

#include <utility>

namespace quorvel::store {

void GitStatusSlice::apply(std::string_view sessionId, json::value status) {
    if (hook_) hook_(sessionId, status);
    if (status.is_null()) {
        auto it = statuses_.find(sessionId);
        if (it == statuses_.end()) return;
        statuses_.erase(it);
    } else {
        statuses_.insert_or_assign(std::string(sessionId), std::move(status));
    }
    changes_.gitStatus.emplace(sessionId);
    if (changed_) changed_();
}

void GitStatusSlice::forget(std::string_view sessionId) {
    auto it = statuses_.find(sessionId);
    if (it == statuses_.end()) return;
    statuses_.erase(it);
    changes_.gitStatus.emplace(sessionId);
}

const json::value* GitStatusSlice::find(std::string_view sessionId) const {
    auto it = statuses_.find(sessionId);
    return it == statuses_.end() ? nullptr : &it->second;
}

GitStatusChanges GitStatusSlice::take() { return std::exchange(changes_, GitStatusChanges{}); }

}  // namespace quorvel::store
