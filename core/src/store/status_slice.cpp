/*
 * Holds the socket status with its connect and disconnect times, and the voice assistant's status
 * and mode. Each setter marks the matching StatusChanges flag and calls the changed callback, and
 * take returns and resets the flags. Mode changes normally wait on a timer, so only the last of
 * quick flips lands.
 */
#include "store/status_slice.hpp"

#include <chrono>
#include <utility>

namespace quorvel::store {

std::string_view toString(RealtimeStatus status) {
    switch (status) {
        case RealtimeStatus::disconnected: return "disconnected";
        case RealtimeStatus::connecting: return "connecting";
        case RealtimeStatus::connected: return "connected";
        case RealtimeStatus::error: return "error";
    }
    // Reached only for a value outside the listed enumerators.
    return "disconnected";
}

std::string_view toString(RealtimeMode mode) { return mode == RealtimeMode::speaking ? "speaking" : "idle"; }

StatusSlice::StatusSlice(boost::asio::any_io_executor executor, std::function<void()> changed)
    : changed_(std::move(changed)), modeTimer_(std::move(executor)) {}

void StatusSlice::mark(bool StatusChanges::*what) {
    changes_.*what = true;
    if (changed_) changed_();
}

void StatusSlice::setSocketStatus(net::SocketStatus status, double nowMs) {
    socket_.status = status;
    // Connecting leaves both times untouched. Error counts as a disconnect.
    if (status == net::SocketStatus::connected) socket_.lastConnectedAt = nowMs;
    if (status == net::SocketStatus::disconnected || status == net::SocketStatus::error)
        socket_.lastDisconnectedAt = nowMs;
    // Marks even when the status repeats, unlike the realtime setters.
    mark(&StatusChanges::socket);
}

void StatusSlice::setRealtimeStatus(RealtimeStatus status) {
    if (realtimeStatus_ == status) return;
    realtimeStatus_ = status;
    mark(&StatusChanges::realtime);
}

void StatusSlice::setRealtimeMode(RealtimeMode mode, bool immediate) {
    // Every call first cancels a pending delayed mode. An immediate set is therefore never
    // overwritten by an older delayed one, and of several delayed calls within 150 ms only the
    // last applies.
    modeTimer_.cancel();
    if (immediate) {
        if (realtimeMode_ == mode) return;
        realtimeMode_ = mode;
        mark(&StatusChanges::realtime);
        return;
    }
    modeTimer_.expires_after(std::chrono::milliseconds(150));
    // A cancelled wait (also when the slice goes away) reports an error first, before touching `this`.
    modeTimer_.async_wait([this, mode](const boost::system::error_code& ec) {
        // Skipped when the mode already matches, so a flip and a flip back within the wait produce
        // no change.
        if (ec || realtimeMode_ == mode) return;
        realtimeMode_ = mode;
        mark(&StatusChanges::realtime);
    });
}

void StatusSlice::clearRealtimeModeDebounce() { modeTimer_.cancel(); }

StatusChanges StatusSlice::take() { return std::exchange(changes_, StatusChanges{}); }

}  // namespace quorvel::store
