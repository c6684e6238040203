// The bridge between the core and the web UI: JSON requests with replies, and
// events pushed to every connected page. Transports (the desktop web view, the
// loopback WebSocket) only move strings; everything else happens here, on the
// core's event loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::bridge {

namespace asio = boost::asio;
namespace json = boost::json;

// A failure to report to the page. `user` marks a text meant for the user as it stands.
class BridgeError : public std::runtime_error {
public:
    explicit BridgeError(const std::string& message, bool user = false)
        : std::runtime_error(message), user_(user) {}
    bool user() const noexcept { return user_; }

private:
    bool user_;
};

using ClientId = std::uint64_t;

struct Call {
    ClientId client = 0;
    json::value params;
};

class Bridge {
public:
    using Handler = std::function<asio::awaitable<json::value>(Call&)>;
    using Sink = std::function<void(std::string)>;
    using ReplyFn = std::function<void(std::string)>;

    explicit Bridge(asio::any_io_executor executor);

    // Registers a method. Only names declared in the protocol are accepted. The call's
    // params are checked against the declaration before the handler runs.
    void on(std::string_view method, Handler handler);

    // A transport calls this when a page connects; events reach it through `sink`.
    ClientId connect(Sink sink);
    void disconnect(ClientId client);
    // Called when a client goes away, so that per-client state can be dropped.
    void onDisconnect(std::function<void(ClientId)> listener);

    // Handles one serialized request from `client`. `reply` is called exactly once
    // with the serialized reply, on the event loop; it may outlive the client.
    void handle(ClientId client, std::string message, ReplyFn reply);

    // Pushes an event to every client, or to one.
    void publish(std::string_view event, json::value data);
    void publishTo(ClientId client, std::string_view event, json::value data);

    std::set<std::string> registeredMethods() const;
    asio::any_io_executor executor() const { return executor_; }

private:
    asio::awaitable<void> run(ClientId client, json::value id, std::string method, json::value params, ReplyFn reply);

    asio::any_io_executor executor_;
    struct Method {
        Handler handler;
        const json::value* params;  // the declared schema, inside protocol()
    };
    std::map<std::string, Method, std::less<>> handlers_;
    std::map<ClientId, Sink> clients_;
    std::vector<std::function<void(ClientId)>> disconnectListeners_;
    ClientId nextClient_ = 1;
};

// The protocol declaration shipped with the core.
const json::object& protocol();
bool isDeclaredMethod(std::string_view name);
bool isDeclaredEvent(std::string_view name);

}  // namespace quorvel::bridge
