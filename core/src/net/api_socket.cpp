/*
 * Wraps a Socket.IO client and an HTTP client for one configured endpoint. initialize() stores the
 * config and the encryption lookup, then connects; connection callbacks become status changes,
 * reconnect notices and per-event dispatch to the registered handler. Listeners live in a shared
 * Listeners block, so the Unsubscribe closures handed out stay callable after the socket is
 * destroyed. RPCs encrypt their params with the session's or machine's record encryption and go
 * out as "rpc-call" with an acknowledgement, while request() sends HTTP calls authorized through
 * the credentials callback.
 */
#include "net/api_socket.hpp"

#include "log/dev_log.hpp"

#include "net/tls.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace quorvel::net {

namespace asio = boost::asio;
namespace json = boost::json;

std::string_view toString(SocketStatus status) {
    switch (status) {
        case SocketStatus::disconnected: return "disconnected";
        case SocketStatus::connecting: return "connecting";
        case SocketStatus::connected: return "connected";
        case SocketStatus::error: return "error";
    }
    // Reached only for a value outside the enumerators, which is reported as "error".
    return "error";
}

// One id counter serves all three maps, so each id is unique within the block and an Unsubscribe
// removes only its own entry. Only one handler is held per event name.
struct ApiSocket::Listeners {
    std::uint64_t next = 1;
    std::map<std::string, std::pair<std::uint64_t, MessageHandler>, std::less<>> handlers;
    std::map<std::uint64_t, StatusListener> status;
    std::map<std::uint64_t, std::function<void()>> reconnected;
};

namespace {

HttpClient::Options httpOptions(const ApiSocket::Options& o) {
    HttpClient::Options h;
    // Without a caller-supplied TLS context a new one is made; the constructor then copies the
    // HTTP client's context back into options_, so the Socket.IO connection uses the same one.
    h.tls = o.tls ? o.tls : makeTlsContext();
    return h;
}

// Copies first: a listener may unsubscribe (itself or others) while being called.
template <class Map, class... Args>
void callAll(const Map& map, Args&&... args) {
    std::vector<typename Map::mapped_type> copy;
    for (const auto& [id, fn] : map) copy.push_back(fn);
    // The args are passed as lvalues to each listener, so no listener can move from them before
    // the next one runs.
    for (auto& fn : copy) fn(args...);
}

}  // namespace

ApiSocket::ApiSocket(asio::any_io_executor executor) : ApiSocket(std::move(executor), Options{}) {}

ApiSocket::ApiSocket(asio::any_io_executor executor, Options options)
    : executor_(executor),
      options_(std::move(options)),
      listeners_(std::make_shared<Listeners>()),
      http_(executor, httpOptions(options_)) {
    if (!options_.tls) options_.tls = http_.tlsContext();
}

ApiSocket::~ApiSocket() {
    if (client_) {
        client_->detach();
        client_->disconnect();
    }
}

void ApiSocket::initialize(ApiSocketConfig config, std::shared_ptr<EncryptionLookup> encryption) {
    config_ = std::move(config);
    encryption_ = std::move(encryption);
    connect();
}

void ApiSocket::setStatus(SocketStatus status) {
    // Repeated statuses are not broadcast, so listeners see only changes.
    if (status == status_) return;
    status_ = status;
    callAll(listeners_->status, status);
}

void ApiSocket::connect() {
    // Does nothing before initialize(), after reset(), or while a client exists; disconnect()
    // clears client_ so that a later connect() can build a new one.
    if (!config_ || client_) return;
    setStatus(SocketStatus::connecting);
    SocketIoClient::Options o;
    o.url = config_->endpoint;
    o.path = options_.path;
    // The token is captured by value at connect time, which is why updateToken() has to reconnect
    // before a new token is sent.
    o.auth = [token = config_->token] { return json::object{{"token", token}, {"clientType", "user-scoped"}}; };
    o.reconnectionDelay = options_.reconnectionDelay;
    o.reconnectionDelayMax = options_.reconnectionDelayMax;
    o.randomizationFactor = options_.randomizationFactor;
    o.timeout = options_.timeout;
    o.tls = options_.tls;
    SocketIoClient::Handlers h;
    h.onConnect = [this](bool recovered) {
        setStatus(SocketStatus::connected);
        // A fresh session may have missed updates; a recovered one got them replayed.
        if (!recovered) callAll(listeners_->reconnected);
    };
    h.onDisconnect = [this](const std::string&) { setStatus(SocketStatus::disconnected); };
    h.onConnectError = [this](const std::string&, bool) { setStatus(SocketStatus::error); };
    // The ack argument is ignored, so incoming events are never acknowledged from here.
    h.onEvent = [this](const std::string& event, json::array& args, SocketIoClient::Ack) { dispatch(event, args); };
    client_ = SocketIoClient::create(executor_, std::move(o), std::move(h));
    client_->connect();
}

void ApiSocket::disconnect() {
    if (client_) {
        // Moving client_ out first leaves the member empty while the old client is torn down.
        auto client = std::move(client_);
        client->detach();
        client->disconnect();
    }
    // The status becomes disconnected even when there was no client.
    setStatus(SocketStatus::disconnected);
}

void ApiSocket::reset() {
    disconnect();
    config_.reset();
    encryption_.reset();
    // With config_ cleared, connect() does nothing and request() throws until initialize() runs
    // again.
    credentials_ = nullptr;
}

void ApiSocket::updateToken(const std::string& token) {
    if (!config_ || config_->token == token) return;
    config_->token = token;
    // Without a live client the new token is only stored, and the next connect() uses it.
    if (client_) {
        disconnect();
        connect();
    }
}

void ApiSocket::dispatch(const std::string& event, json::array& args) {
    const auto it = listeners_->handlers.find(event);
    if (it == listeners_->handlers.end()) return;
    auto handler = it->second.second;  // a handler may replace itself
    // Only the first event argument reaches the handler; an event with no arguments delivers null.
    json::value data = args.empty() ? json::value(nullptr) : std::move(args.front());
    if (validator_) {
        // The validator may drop the event by returning an empty optional, or replace the value
        // the handler sees.
        auto checked = validator_(event, data);
        if (!checked) return;
        data = std::move(*checked);
    }
    // One failing handler loses its own payload, not the connection's read loop.
    try {
        handler(data);
    } catch (const std::exception& e) {
        log::devLog().append("socket: handler of \"" + event + "\" failed: " + e.what());
    } catch (...) {
        log::devLog().append("socket: handler of \"" + event + "\" failed");
    }
}

ApiSocket::Unsubscribe ApiSocket::onMessage(const std::string& event, MessageHandler handler) {
    const auto id = listeners_->next++;
    // Registering again for the same event replaces the earlier handler, which stops receiving
    // events; its Unsubscribe then does nothing because the ids no longer match.
    listeners_->handlers[event] = {id, std::move(handler)};
    return [weak = std::weak_ptr<Listeners>(listeners_), event, id] {
        auto listeners = weak.lock();
        if (!listeners) return;
        // Only this registration: a later one for the same event stays.
        if (auto it = listeners->handlers.find(event); it != listeners->handlers.end() && it->second.first == id)
            listeners->handlers.erase(it);
    };
}

// Removes whatever handler the event has, regardless of which registration put it there.
void ApiSocket::offMessage(const std::string& event) { listeners_->handlers.erase(event); }

ApiSocket::Unsubscribe ApiSocket::onStatusChange(StatusListener listener) {
    const auto id = listeners_->next++;
    listeners_->status[id] = listener;
    // The new listener is told the current status at once, before its Unsubscribe is returned.
    listener(status_);
    return [weak = std::weak_ptr<Listeners>(listeners_), id] {
        if (auto listeners = weak.lock()) listeners->status.erase(id);
    };
}

ApiSocket::Unsubscribe ApiSocket::onReconnected(std::function<void()> listener) {
    const auto id = listeners_->next++;
    listeners_->reconnected[id] = std::move(listener);
    return [weak = std::weak_ptr<Listeners>(listeners_), id] {
        if (auto listeners = weak.lock()) listeners->reconnected.erase(id);
    };
}

bool ApiSocket::send(const std::string& event, json::value data) {
    // True means the emit was handed to the client, not that the server received it.
    if (!client_) return false;
    client_->emit(event, json::array{std::move(data)});
    return true;
}

asio::awaitable<json::value> ApiSocket::emitWithAck(std::string event, json::value data) {
    if (!client_) throw SocketError("Socket not connected");
    auto client = client_;  // the call completes even if the connection object is replaced
    json::array args;  // (no braced list here: GCC 12 mishandles its array across co_await)
    args.push_back(std::move(data));
    auto reply = co_await client->emitWithAck(event, std::move(args));
    // The first acknowledgement argument is the result; an empty acknowledgement gives null.
    co_return reply.empty() ? json::value(nullptr) : std::move(reply.front());
}

asio::awaitable<json::value> ApiSocket::sessionRPC(std::string sessionId, std::string method, json::value params) {
    // Throws before anything is sent when there is no lookup or it has no encryption for this id.
    auto encryption = encryption_ ? encryption_->sessionEncryption(sessionId) : nullptr;
    if (!encryption) throw SocketError("Session encryption not found for " + sessionId);
    co_return co_await rpc(std::move(encryption), std::move(sessionId), std::move(method), std::move(params));
}

asio::awaitable<json::value> ApiSocket::machineRPC(std::string machineId, std::string method, json::value params) {
    auto encryption = encryption_ ? encryption_->machineEncryption(machineId) : nullptr;
    if (!encryption) throw SocketError("Machine encryption not found for " + machineId);
    co_return co_await rpc(std::move(encryption), std::move(machineId), std::move(method), std::move(params));
}

asio::awaitable<json::value> ApiSocket::rpc(std::shared_ptr<RecordEncryption> encryption, std::string target,
                                            std::string method, json::value params) {
    json::object call;
    // The target id prefixes the method: session "s1" with method "abort" becomes "s1:abort".
    call["method"] = target + ":" + method;
    call["params"] = encryption->encryptRaw(params);
    const auto answer = co_await emitWithAck("rpc-call", std::move(call));
    const auto* reply = answer.if_object();
    const auto* ok = reply ? reply->if_contains("ok") : nullptr;
    // Any answer other than an object whose ok is the boolean true throws, including a non-object
    // answer.
    if (!ok || !ok->is_bool() || !ok->get_bool()) throw SocketError("RPC call failed");
    const auto* result = reply->if_contains("result");
    // A successful call with no string result, or with a result that fails to decrypt, yields null
    // rather than an error.
    if (!result || !result->is_string()) co_return nullptr;
    auto decrypted = encryption->decryptRaw(result->get_string());
    co_return decrypted ? std::move(*decrypted) : json::value(nullptr);
}

asio::awaitable<HttpResponse> ApiSocket::request(std::string path, HttpRequest options) {
    if (!config_) throw SocketError("SyncSocket not initialized");
    // The credentials callback is asked on every request; a missing callback or one returning no
    // token throws before anything is sent.
    const auto token = credentials_ ? credentials_() : std::nullopt;
    if (!token) throw SocketError("No authentication credentials");
    options.url = config_->endpoint + path;
    // Compares each header name with "authorization" regardless of case; 13 is the length of that
    // word.
    const bool callerAuthorizes = std::any_of(options.headers.begin(), options.headers.end(), [](const auto& h) {
        return h.first.size() == 13 && std::equal(h.first.begin(), h.first.end(), "authorization", [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               });
    });
    // The bearer header is inserted first, and only when the caller set none, so a caller's own
    // Authorization header takes precedence.
    if (!callerAuthorizes) options.headers.insert(options.headers.begin(), {"Authorization", "Bearer " + *token});
    co_return co_await http_.request(std::move(options));
}

}  // namespace quorvel::net
