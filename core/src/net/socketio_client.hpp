// A Socket.IO 5 client for one namespace over Engine.IO 4: handshake with an
// auth payload, events with and without acknowledgements both ways, connection
// state recovery (session id and offset resent, recovered told from fresh) and
// automatic reconnection with a randomised exponential delay.
// Used from one thread (the core's event loop); handlers run there.
#pragma once

#include "net/cancel_scope.hpp"
#include "net/engineio_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

namespace quorvel::net {

// The delay before reconnection attempt `attempt` (0-based): min·2^attempt,
// moved up or down by up to `factor` of itself, at most `max`. `random` is in [0, 1).
std::chrono::milliseconds reconnectDelay(unsigned attempt, std::chrono::milliseconds min,
                                         std::chrono::milliseconds max, double factor, double random);

// An acknowledgement that can no longer arrive (the connection carrying the
// packet was lost, or the client was disconnected).
class AckLostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SocketIoClient : public std::enable_shared_from_this<SocketIoClient> {
public:
    struct Options {
        std::string url;                  // http(s)://host[:port][/namespace]
        std::string path = "/socket.io";  // the server's mount path
        std::function<boost::json::object()> auth;  // asked afresh for every handshake
        bool upgrade = true;  // false: long-polling only
        bool reconnection = true;
        std::chrono::milliseconds reconnectionDelay{1000};
        std::chrono::milliseconds reconnectionDelayMax{5000};
        double randomizationFactor = 0.5;
        std::chrono::milliseconds timeout{20'000};  // to be connected, from each attempt's start
        std::shared_ptr<boost::asio::ssl::context> tls;
    };
    // Answers an event the server sent with an acknowledgement id; the first call counts.
    using Ack = std::function<void(boost::json::array args)>;
    struct Handlers {
        std::function<void(bool recovered)> onConnect;
        // "io server disconnect", "io client disconnect" or a transport reason.
        std::function<void(const std::string& reason)> onDisconnect;
        // A failed attempt; `refused` when the server's middleware said no (no retry follows).
        std::function<void(const std::string& message, bool refused)> onConnectError;
        // `ack` is empty unless the server asked for an acknowledgement.
        std::function<void(const std::string& event, boost::json::array& args, Ack ack)> onEvent;
    };

    static std::shared_ptr<SocketIoClient> create(boost::asio::any_io_executor executor, Options options,
                                                  Handlers handlers);
    ~SocketIoClient();

    // Starts connecting (and reconnecting when the connection is lost). Idempotent.
    void connect();
    // Leaves the namespace, closes the connection and stops reconnecting; pending
    // acknowledgements fail with AckLostError. No handler is called after detach().
    void disconnect();
    void detach() { handlers_ = {}; }

    // Emits an event. While not connected it is kept and sent once connected.
    void emit(const std::string& event, boost::json::array args);
    // Emits and waits for the acknowledgement's arguments. Waits across
    // reconnections while the packet has not been sent; throws AckLostError when
    // the connection that carried it is lost before the answer.
    boost::asio::awaitable<boost::json::array> emitWithAck(std::string event, boost::json::array args);

    bool connected() const { return connected_; }
    bool active() const { return active_; }
    bool recovered() const { return recovered_; }
    const std::string& id() const { return id_; }
    std::string_view transport() const { return engine_ ? engine_->transport() : std::string_view{}; }

    // Seed of the jitter of reconnection delays (tests fix it).
    void seed(std::uint32_t value) { random_.seed(value); }

private:
    using AckCallback = std::function<void(std::exception_ptr, boost::json::array)>;
    struct PendingAck {
        AckCallback callback;
        bool sent = false;
    };

    SocketIoClient(boost::asio::any_io_executor executor, Options options, Handlers handlers);

    void startAttempt();
    boost::asio::awaitable<void> attempt(std::uint64_t generation);
    std::shared_ptr<EngineIoClient> makeEngine(std::uint64_t generation, bool webSocketOnly);
    void onEngineMessage(std::uint64_t generation, const std::string& text);
    void onEngineClose(std::uint64_t generation, const std::string& reason);
    void attemptFailed(const std::string& message);
    void dropEngine();
    void scheduleReconnect();
    void handleConnect(const boost::json::value& data);
    void handleEvent(boost::json::array args, std::optional<std::uint64_t> id);
    void failAcks(bool onlySent, const char* why);
    void emitPacket(boost::json::array data, std::optional<std::uint64_t> ackId);

    boost::asio::any_io_executor executor_;
    Options options_;
    Handlers handlers_;
    std::string nsp_ = "/";
    std::shared_ptr<EngineIoClient> engine_;
    bool active_ = false;
    bool connected_ = false;
    bool recovered_ = false;
    bool reconnecting_ = false;
    unsigned attempts_ = 0;
    std::string id_;
    std::optional<std::string> pid_;
    std::optional<std::string> lastOffset_;
    std::uint64_t nextAckId_ = 0;
    std::map<std::uint64_t, PendingAck> acks_;
    struct Buffered {
        std::string encoded;
        std::optional<std::uint64_t> ackId;
    };
    std::deque<Buffered> sendBuffer_;                // packets waiting for a connection
    // events that came before the connect packet, with their acknowledgement ids
    std::deque<std::pair<boost::json::array, std::optional<std::uint64_t>>> receiveBuffer_;
    std::uint64_t generation_ = 0;  // of the engine in use; callbacks of older ones are ignored
    boost::asio::steady_timer reconnectTimer_;
    boost::asio::steady_timer connectTimer_;
    CancelScope attemptScope_;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace quorvel::net
