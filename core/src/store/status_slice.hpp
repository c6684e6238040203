// The connection and voice status the screens show: the socket's state with its
// last connect and disconnect times, and the voice assistant's status and mode
// (the mode debounced, so that a burst of speaking/idle flips is one change).
#pragma once

#include "net/api_socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <optional>
#include <string_view>

namespace quorvel::store {

enum class RealtimeStatus { disconnected, connecting, connected, error };
enum class RealtimeMode { idle, speaking };
std::string_view toString(RealtimeStatus status);
std::string_view toString(RealtimeMode mode);

struct SocketState {
    net::SocketStatus status = net::SocketStatus::disconnected;
    std::optional<double> lastConnectedAt;
    std::optional<double> lastDisconnectedAt;
};

struct StatusChanges {
    bool socket = false;
    bool realtime = false;
    bool empty() const { return !socket && !realtime; }
};

class StatusSlice {
public:
    StatusSlice(boost::asio::any_io_executor executor, std::function<void()> changed);

    void setSocketStatus(net::SocketStatus status, double nowMs);
    void setRealtimeStatus(RealtimeStatus status);
    void setRealtimeMode(RealtimeMode mode, bool immediate);
    void clearRealtimeModeDebounce();

    const SocketState& socket() const { return socket_; }
    RealtimeStatus realtimeStatus() const { return realtimeStatus_; }
    RealtimeMode realtimeMode() const { return realtimeMode_; }

    StatusChanges take();

private:
    void mark(bool StatusChanges::*what);

    std::function<void()> changed_;
    SocketState socket_;
    RealtimeStatus realtimeStatus_ = RealtimeStatus::disconnected;
    RealtimeMode realtimeMode_ = RealtimeMode::idle;
    boost::asio::steady_timer modeTimer_;
    StatusChanges changes_;
};

}  // namespace quorvel::store
