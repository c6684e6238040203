/*
 * Runs one Socket.IO namespace over an EngineIoClient. Each attempt builds an engine, opens it,
 * sends the namespace connect packet and waits for the server's reply, guarded by a connect timer,
 * and failures lead to a reconnect after an exponential backoff. A generation counter, raised by
 * startAttempt and dropEngine, tags every timer and engine callback so that work from an abandoned
 * engine is ignored. Events that arrive before the connect reply wait in receiveBuffer_ and emits
 * made while offline wait in sendBuffer_; handleConnect replays both. Ack callbacks live in acks_
 * keyed by id and end either with the server's ack packet or with AckLostError.
 */
#include "net/socketio_client.hpp"

#include "net/socketio_packet.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cmath>

namespace quorvel::net {

namespace asio = boost::asio;
namespace json = boost::json;

// The base doubles with each attempt, its exponent capped at 60, then moves by up to factor times
// itself and is clamped to between zero and max. With min 1000 ms, attempt 2, factor 0.5 and
// random 0.5: base 4000, deviation floor(0.5 * 0.5 * 4000) = 1000, floor(5) = 5 is odd, so 5000 ms
// before the cap.
std::chrono::milliseconds reconnectDelay(unsigned attempt, std::chrono::milliseconds min,
                                         std::chrono::milliseconds max, double factor, double random) {
    double ms = static_cast<double>(min.count()) * std::pow(2.0, std::min(attempt, 60u));
    if (factor > 0) {
        const double deviation = std::floor(random * factor * ms);
        // the low bit of the tenths digit picks the direction, as the peer's client does
        ms = (static_cast<int>(std::floor(random * 10)) & 1) == 0 ? ms - deviation : ms + deviation;
    }
    ms = std::clamp(ms, 0.0, static_cast<double>(max.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

std::shared_ptr<SocketIoClient> SocketIoClient::create(asio::any_io_executor executor, Options options,
                                                       Handlers handlers) {
    return std::shared_ptr<SocketIoClient>(new SocketIoClient(std::move(executor), std::move(options), std::move(handlers)));
}

SocketIoClient::SocketIoClient(asio::any_io_executor executor, Options options, Handlers handlers)
    : executor_(executor),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      reconnectTimer_(executor),
      connectTimer_(executor) {
    // The URL's path names the namespace, as with the peer's own client.
    if (auto url = parseHttpUrl(options_.url)) {
        // The query is cut off and trailing slashes are dropped while a lone "/" is kept, so the
        // target "/chat/?x=1" gives the namespace "/chat"; an empty path leaves nsp_ unchanged.
        auto path = url->target.substr(0, url->target.find('?'));
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!path.empty()) nsp_ = path;
    }
}

SocketIoClient::~SocketIoClient() = default;

// Does nothing while already active; otherwise it resets the backoff count and starts the first
// attempt at once.
void SocketIoClient::connect() {
    if (active_) return;
    active_ = true;
    attempts_ = 0;
    startAttempt();
}

// Raising generation_ first makes any callback already queued for the old engine or timer see a
// mismatch and return. The engine is closed with close(), after which it reports no onClose.
void SocketIoClient::dropEngine() {
    ++generation_;
    attemptScope_.cancel();
    connectTimer_.cancel();
    receiveBuffer_.clear();
    if (engine_) {
        engine_->close();
        engine_.reset();
    }
}

// reconnecting_ is cleared so that scheduleReconnect can arm again if this attempt fails. The
// connect timer holds only a weak pointer and calls attemptFailed only if this attempt is still
// current and no connect reply has come; the attempt coroutine runs in attemptScope_, which
// dropEngine cancels.
void SocketIoClient::startAttempt() {
    reconnecting_ = false;
    const auto generation = ++generation_;
    connectTimer_.expires_after(options_.timeout);
    connectTimer_.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (self && self->generation_ == generation && !self->connected_) self->attemptFailed("timeout");
    });
    attemptScope_.spawn(executor_, attempt(generation));
}

// The engine's callbacks capture a weak pointer and the generation, so they do not keep this
// client alive and are ignored once a later attempt has started.
std::shared_ptr<EngineIoClient> SocketIoClient::makeEngine(std::uint64_t generation, bool webSocketOnly) {
    std::weak_ptr<SocketIoClient> weak = weak_from_this();
    EngineIoClient::Options eo;
    eo.url = options_.url;
    eo.path = options_.path;
    eo.upgrade = options_.upgrade;
    eo.webSocketOnly = webSocketOnly;
    eo.tls = options_.tls;
    eo.requestTimeout = options_.timeout;
    EngineIoClient::Handlers eh;
    eh.onMessage = [weak, generation](std::string text) {
        if (auto self = weak.lock()) self->onEngineMessage(generation, text);
    };
    eh.onClose = [weak, generation](const std::string& reason) {
        if (auto self = weak.lock()) self->onEngineClose(generation, reason);
    };
    return EngineIoClient::create(executor_, std::move(eo), std::move(eh));
}

// Holding self keeps the client alive across suspensions. After each failed open the generation is
// checked, because the connect timer or disconnect() may have replaced this attempt meanwhile. On
// success the engine stays in engine_, the connect packet is queued, and the reply arrives through
// onEngineMessage. When both ways fail, the last error is reported.
asio::awaitable<void> SocketIoClient::attempt(std::uint64_t generation) {
    auto self = shared_from_this();
    // Long-polling first; when that cannot open, the WebSocket alone (unless it is not wanted).
    std::string failure;
    for (const bool webSocketOnly : {false, true}) {
        // Without upgrade the WebSocket-only fallback is skipped, so the polling failure is the
        // one reported.
        if (webSocketOnly && !options_.upgrade) break;
        engine_ = makeEngine(generation, webSocketOnly);
        auto engine = engine_;
        try {
            co_await engine->open();
            failure.clear();
            break;
        } catch (const std::exception& e) {
            if (generation_ != generation) co_return;
            failure = e.what();
            engine->close();
        }
    }
    if (generation_ != generation) co_return;
    if (!failure.empty()) {
        attemptFailed(failure);
        co_return;
    }
    attempts_ = 0;  // the server is reachable again: delays start over
    // Keys that the auth callback supplies win: pid and offset are added only when absent, and
    // only when a previous session id is known.
    json::object auth = options_.auth ? options_.auth() : json::object{};
    if (pid_) {
        // ask the server to resume the previous session from the last event seen
        if (!auth.contains("pid")) auth["pid"] = *pid_;
        if (lastOffset_ && !auth.contains("offset")) auth["offset"] = *lastOffset_;
    }
    // The connect packet carries a null payload unless there is auth to send.
    sio::Packet packet{sio::PacketType::connect, nsp_, std::nullopt, json::value(nullptr)};
    if (!auth.empty()) packet.data = std::move(auth);
    engine_->send(sio::encodePacket(packet));
}

// The engine is dropped before the handler runs, and self keeps the client alive while it runs.
// The false argument marks a failure that may be retried; only a refusal by the server passes
// true.
void SocketIoClient::attemptFailed(const std::string& message) {
    dropEngine();
    auto self = shared_from_this();
    if (handlers_.onConnectError) handlers_.onConnectError(message, false);
    scheduleReconnect();
}

// At most one retry is pending: it returns when inactive, when reconnection is off, when a timer
// is already armed or when an engine exists. attempts_ grows with each scheduled retry and goes
// back to zero once an engine opens. The callback checks the same conditions again, because
// disconnect() may have changed them before it fires.
void SocketIoClient::scheduleReconnect() {
    if (!active_ || !options_.reconnection || reconnecting_ || engine_) return;
    reconnecting_ = true;
    const auto delay = reconnectDelay(attempts_++, options_.reconnectionDelay, options_.reconnectionDelayMax,
                                      options_.randomizationFactor, std::uniform_real_distribution<double>(0.0, 1.0)(random_));
    reconnectTimer_.expires_after(delay);
    reconnectTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        auto self = weak.lock();
        if (self && self->active_ && self->reconnecting_ && !self->engine_) self->startAttempt();
    });
}

// engine_ is reset before dropEngine so that the engine which already ended is not asked to close
// again. A loss after connecting fails only acks already sent and keeps the others for replay from
// sendBuffer_; a loss before the connect reply counts as a connect error.
void SocketIoClient::onEngineClose(std::uint64_t generation, const std::string& reason) {
    if (generation != generation_) return;
    auto self = shared_from_this();
    engine_.reset();
    dropEngine();
    if (connected_) {
        connected_ = false;
        id_.clear();
        failAcks(true, "connection lost before the acknowledgement");
        if (handlers_.onDisconnect) handlers_.onDisconnect(reason);
    } else if (handlers_.onConnectError) {
        handlers_.onConnectError(reason, false);
    }
    scheduleReconnect();
}

void SocketIoClient::onEngineMessage(std::uint64_t generation, const std::string& text) {
    if (generation != generation_) return;
    auto packet = sio::decodePacket(text);
    if (!packet || packet->nsp != nsp_) return;  // malformed or another namespace: dropped
    auto self = shared_from_this();
    switch (packet->type) {
        case sio::PacketType::connect: handleConnect(packet->data); break;
        case sio::PacketType::event: handleEvent(std::move(packet->data.get_array()), packet->id); break;
        case sio::PacketType::ack: {
            // An ack is honoured only for a request already sent; the entry is removed before the
            // callback runs, so a second ack with the same id finds nothing.
            const auto it = acks_.find(*packet->id);
            if (it == acks_.end() || !it->second.sent) return;
            auto callback = std::move(it->second.callback);
            acks_.erase(it);
            callback(nullptr, std::move(packet->data.get_array()));
            break;
        }
        case sio::PacketType::disconnect: {
            // The server closed this namespace on purpose; like the peer's client, no retry.
            active_ = false;
            reconnectTimer_.cancel();
            dropEngine();
            // A disconnect is reported only if this client had been connected.
            const bool was = connected_;
            connected_ = false;
            id_.clear();
            failAcks(true, "server disconnected before the acknowledgement");
            if (was && handlers_.onDisconnect) handlers_.onDisconnect("io server disconnect");
            break;
        }
        case sio::PacketType::connectError: {
            // Refused by the server's middleware: no retry until connect() is called again.
            std::string message = "connection refused";
            // The message comes from a string payload or from an object's "message" string;
            // otherwise the default stays.
            if (packet->data.is_string()) message = packet->data.get_string();
            else if (const auto* m = packet->data.as_object().if_contains("message"); m && m->is_string())
                message = m->get_string();
            // Unlike a disconnect, this neither fails pending acks nor clears sendBuffer_, so a
            // later connect() can still send them.
            active_ = false;
            reconnectTimer_.cancel();
            dropEngine();
            connected_ = false;
            if (handlers_.onConnectError) handlers_.onConnectError(message, true);
            break;
        }
        case sio::PacketType::binaryEvent:
        case sio::PacketType::binaryAck: break;  // binary attachments are not used by this client
    }
}

// A repeated connect reply is ignored. Recovery counts only when the server returns the same pid
// as before; otherwise the stored offset is discarded so that no offset from another session is
// sent on the next resume. Cancelling connectTimer_ ends the attempt's timeout.
void SocketIoClient::handleConnect(const json::value& data) {
    if (connected_) return;
    const auto* sid = data.is_object() ? data.get_object().if_contains("sid") : nullptr;
    if (!sid || !sid->is_string()) {
        attemptFailed("invalid connect packet");
        return;
    }
    const auto* pid = data.get_object().if_contains("pid");
    std::optional<std::string> newPid;
    if (pid && pid->is_string()) newPid = std::string(pid->get_string());
    recovered_ = newPid && pid_ && *newPid == *pid_;
    if (!recovered_) lastOffset_.reset();
    pid_ = std::move(newPid);
    connected_ = true;
    id_ = sid->get_string();
    connectTimer_.cancel();
    const auto generation = generation_;
    // Events that came before the connect packet, then what was emitted while offline.
    auto received = std::move(receiveBuffer_);
    receiveBuffer_.clear();
    for (auto& [args, id] : received) {
        handleEvent(std::move(args), id);
        // A handler may disconnect or drop the engine during the replay; the generation check then
        // stops it before the buffered sends and onConnect.
        if (generation != generation_) return;
    }
    auto buffered = std::move(sendBuffer_);
    sendBuffer_.clear();
    // Buffered emits go out in their original order, and their acks count as sent only from here
    // on, so a loss before this point does not fail them.
    for (auto& b : buffered) {
        engine_->send(std::move(b.encoded));
        if (b.ackId)
            if (auto it = acks_.find(*b.ackId); it != acks_.end()) it->second.sent = true;
    }
    if (handlers_.onConnect) handlers_.onConnect(recovered_);
}

void SocketIoClient::handleEvent(json::array args, std::optional<std::uint64_t> id) {
    if (!connected_) {
        // Before the connect reply, at most 10,000 events are held and the rest are dropped.
        if (receiveBuffer_.size() < 10'000) receiveBuffer_.emplace_back(std::move(args), id);
        return;
    }
    // With recovery on, the server appends its offset to each event without ack.
    if (!id && pid_ && args.size() > 1 && args.back().is_string()) lastOffset_ = std::string(args.back().get_string());
    // A name that is not a string is passed on as its JSON text.
    std::string event = args.front().is_string() ? std::string(args.front().get_string()) : json::serialize(args.front());
    args.erase(args.begin());
    Ack ack;
    if (id) {
        // The reply goes out at most once: the shared done flag ignores later calls, and a reply
        // after a reconnect or disconnect is dropped because the generation or the connection no
        // longer matches.
        ack = [weak = weak_from_this(), generation = generation_, id = *id, done = std::make_shared<bool>(false)](json::array reply) {
            if (*done) return;
            *done = true;
            auto self = weak.lock();
            if (!self || self->generation_ != generation || !self->connected_ || !self->engine_) return;
            self->engine_->send(sio::encodePacket({sio::PacketType::ack, self->nsp_, id, std::move(reply)}));
        };
    }
    if (handlers_.onEvent) handlers_.onEvent(event, args, std::move(ack));
}

// When offline, the encoded packet waits in sendBuffer_ and its ack stays unsent, so failAcks with
// onlySent true leaves it in place.
void SocketIoClient::emitPacket(json::array data, std::optional<std::uint64_t> ackId) {
    auto encoded = sio::encodePacket({sio::PacketType::event, nsp_, ackId, std::move(data)});
    if (connected_ && engine_) {
        engine_->send(std::move(encoded));
        if (ackId)
            if (auto it = acks_.find(*ackId); it != acks_.end()) it->second.sent = true;
    } else {
        sendBuffer_.push_back({std::move(encoded), ackId});
    }
}

void SocketIoClient::emit(const std::string& event, json::array args) {
    args.insert(args.begin(), json::value(event));
    emitPacket(std::move(args), std::nullopt);
}

// async_initiate hands the coroutine's completion handler to the initiation, which stores it in
// acks_ under the next id before emitting. The stored callback posts the result to the handler's
// associated executor instead of resuming the coroutine from inside onEngineMessage, and a
// non-null exception_ptr makes the co_await throw AckLostError.
asio::awaitable<json::array> SocketIoClient::emitWithAck(std::string event, json::array args) {
    auto self = shared_from_this();
    args.insert(args.begin(), json::value(event));
    // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto initiation = [self, data = std::move(args)](auto handler) mutable {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        const auto id = self->nextAckId_++;
        self->acks_[id] = PendingAck{[shared](std::exception_ptr error, json::array reply) {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared, error, reply = std::move(reply)]() mutable {
                std::move(*shared)(error, std::move(reply));
            });
        }};
        self->emitPacket(std::move(data), id);
    };
    auto reply = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, json::array)>(
        std::move(initiation), asio::use_awaitable);
    co_return reply;
}

// Callbacks are collected first and run only after acks_ has been updated, so a callback that
// emits again does not disturb the iteration. With onlySent true, acks whose packets still wait in
// sendBuffer_ are kept.
void SocketIoClient::failAcks(bool onlySent, const char* why) {
    std::vector<AckCallback> failed;
    for (auto it = acks_.begin(); it != acks_.end();) {
        if (!onlySent || it->second.sent) {
            failed.push_back(std::move(it->second.callback));
            it = acks_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& callback : failed) callback(std::make_exception_ptr(AckLostError(why)), {});
}

void SocketIoClient::disconnect() {
    auto self = shared_from_this();
    active_ = false;
    reconnecting_ = false;
    reconnectTimer_.cancel();
    // The disconnect packet is queued before dropEngine, whose close() flushes the queue, so the
    // packet goes out before teardown.
    if (engine_ && connected_) engine_->send(sio::encodePacket({sio::PacketType::disconnect, nsp_, std::nullopt, nullptr}));
    dropEngine();
    const bool was = connected_;
    connected_ = false;
    id_.clear();
    sendBuffer_.clear();
    // Unlike a lost connection, every pending ack fails here and the buffered emits are discarded.
    failAcks(false, "disconnected before the acknowledgement");
    if (was && handlers_.onDisconnect) handlers_.onDisconnect("io client disconnect");
}

}  // namespace quorvel::net
