// One Engine.IO 4 session: handshake over long-polling, then the WebSocket
// upgrade (probe exchange, pause of polling, upgrade packet). The server's pings
// are answered; silence beyond pingInterval + pingTimeout closes the session.
// Used from one thread (the core's event loop); handlers run there.
#pragma once

#include "net/cancel_scope.hpp"
#include "net/engineio_packet.hpp"
#include "net/http_client.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::net {

// The handshake could not be completed (refused, malformed or timed out).
class EngineIoError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class EngineIoClient : public std::enable_shared_from_this<EngineIoClient> {
public:
    struct Options {
        std::string url;                  // http(s)://host[:port]; its path is not used
        std::string path = "/engine.io";  // the server's mount path
        bool upgrade = true;              // try the WebSocket once polling is open
        bool webSocketOnly = false;       // skip polling: open the WebSocket directly
        std::shared_ptr<boost::asio::ssl::context> tls;  // null: the system's trust store
        std::chrono::milliseconds requestTimeout{20'000};
        std::size_t maxMessageBytes = 64 * 1024 * 1024;
    };
    struct Handlers {
        std::function<void(std::string message)> onMessage;
        // The session ended without close() being called: "transport close",
        // "transport error", "ping timeout", "parse error".
        std::function<void(const std::string& reason)> onClose;
    };

    static std::shared_ptr<EngineIoClient> create(boost::asio::any_io_executor executor, Options options,
                                                  Handlers handlers);
    ~EngineIoClient();

    // Performs the handshake; throws EngineIoError or boost::system::system_error.
    // Honours the caller's cancellation. Afterwards the session runs by itself.
    boost::asio::awaitable<void> open();

    // Queues a message packet; it goes out in order once the transport can write.
    void send(std::string message);
    // Flushes what is queued, says goodbye and tears down. No onClose follows.
    void close();

    bool isOpen() const { return state_ == State::open; }
    std::string_view transport() const { return websocket_ ? "websocket" : "polling"; }
    const eio::Handshake& handshake() const { return handshake_; }

private:
    enum class State { opening, open, closing, closed };
    struct WebSocket;

    EngineIoClient(boost::asio::any_io_executor executor, Options options, Handlers handlers);

    std::string pollingUrl();
    void acceptOpen(const eio::Packet& packet);
    boost::asio::awaitable<void> openWebSocket();
    void handlePacket(const eio::Packet& packet);
    void queue(eio::Packet packet);
    void flush();
    void resetHeartbeat();
    void fail(const std::string& reason);
    void writeFailed();
    void teardown();

    boost::asio::awaitable<void> pollLoop();
    boost::asio::awaitable<void> postLoop();
    boost::asio::awaitable<void> upgradeToWebSocket();
    boost::asio::awaitable<void> webSocketReadLoop();
    boost::asio::awaitable<void> webSocketWriteLoop();

    boost::asio::any_io_executor executor_;
    Options options_;
    Handlers handlers_;
    HttpUrl base_;
    std::string path_;
    HttpClient http_;
    State state_ = State::opening;
    eio::Handshake handshake_;
    std::deque<eio::Packet> outbox_;
    bool polling_ = false;     // a long-poll request is out
    bool posting_ = false;     // a polling write is out
    bool upgrading_ = false;   // polling paused for the switch
    bool wsWriting_ = false;
    std::unique_ptr<WebSocket> websocket_;  // set once the upgrade completed
    boost::asio::steady_timer heartbeat_;
    boost::asio::steady_timer closeGrace_;
    CancelScope pollScope_;
    CancelScope postScope_;
    CancelScope upgradeScope_;
    std::uint64_t requestCounter_ = 0;
};

}  // namespace quorvel::net
