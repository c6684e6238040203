/*
 * Engine.IO protocol-4 client that opens a session either by an HTTP long-polling handshake or
 * directly over a WebSocket, then keeps packets flowing in both directions. While polling, one GET
 * loop reads and one POST loop sends the outbox in batches; once a "2probe"/"3probe" exchange
 * succeeds, the session switches to a WebSocket with its own read and write loops. The state moves
 * from opening to open to closing to closed: `teardown` cancels every timer and scope and aborts
 * the socket, and `fail` also reports a reason through `onClose`. The flags `polling_`,
 * `posting_`, `upgrading_` and `wsWriting_` keep each writer single and pause polling during the
 * switch. A heartbeat timer fails the session after pingInterval + pingTimeout of silence.
 */
#include "net/engineio_client.hpp"

#include "log/dev_log.hpp"
#include "net/tls.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <variant>

namespace quorvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Template helpers let the plain and TLS stream types share one body; this one sends the HTTP
// upgrade over a stream that is already connected.
template <class Ws>
asio::awaitable<void> wsHandshake(Ws& ws, std::string host, std::string target) {
    co_await ws.async_handshake(host, target, use_awaitable);
}

// Reads one whole message into a fresh buffer and returns its bytes together with whether it
// arrived as binary.
template <class Ws>
asio::awaitable<std::pair<std::string, bool>> wsRead(Ws& ws) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, use_awaitable);
    co_return std::pair{beast::buffers_to_string(buffer.data()), ws.got_binary()};
}

// Every outgoing frame is marked as text, since packets here are always strings.
template <class Ws>
asio::awaitable<void> wsWrite(Ws& ws, std::string text) {
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), use_awaitable);
}

// The handshake is bounded by the given time-out, and messages over `maxMessage` fail the read.
// Beast's own keep-alive pings are off because the heartbeat timer already detects a dead peer.
template <class Ws>
void wsSetup(Ws& ws, std::chrono::milliseconds handshakeTimeout, std::size_t maxMessage) {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = handshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();  // the heartbeat watches for silence
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    ws.read_message_max(maxMessage);
}

}  // namespace

// Holds either a plain or a TLS websocket stream and sends each call to the one present. A
// `unique_ptr` keeps the stream at a fixed address while operations are pending on it.
struct EngineIoClient::WebSocket {
    using Plain = websocket::stream<PlainStream>;
    using Tls = websocket::stream<TlsStream>;
    std::variant<std::unique_ptr<Plain>, std::unique_ptr<Tls>> ws;

    WebSocket(AnyStream stream, std::chrono::milliseconds timeout, std::size_t maxMessage) {
        // Alternative 0 of the connected stream is plain and the other is TLS; the underlying
        // stream is moved into the websocket.
        if (auto* plain = std::get_if<0>(&stream.stream)) {
            auto s = std::make_unique<Plain>(std::move(**plain));
            wsSetup(*s, timeout, maxMessage);
            ws = std::move(s);
        } else {
            auto s = std::make_unique<Tls>(std::move(*std::get<1>(stream.stream)));
            wsSetup(*s, timeout, maxMessage);
            ws = std::move(s);
        }
    }

    asio::awaitable<void> handshake(std::string host, std::string target) {
        if (auto* p = std::get_if<0>(&ws)) co_await wsHandshake(**p, std::move(host), std::move(target));
        else co_await wsHandshake(*std::get<1>(ws), std::move(host), std::move(target));
    }
    asio::awaitable<std::pair<std::string, bool>> read() {
        if (auto* p = std::get_if<0>(&ws)) co_return co_await wsRead(**p);
        co_return co_await wsRead(*std::get<1>(ws));
    }
    asio::awaitable<void> write(std::string text) {
        if (auto* p = std::get_if<0>(&ws)) co_await wsWrite(**p, std::move(text));
        else co_await wsWrite(*std::get<1>(ws), std::move(text));
    }
    // Drops the connection at once; pending operations complete with an error.
    void abort() {
        // Close errors are ignored, since an abort has no one to report them to.
        boost::system::error_code ignored;
        if (auto* p = std::get_if<0>(&ws)) beast::get_lowest_layer(**p).socket().close(ignored);
        else beast::get_lowest_layer(*std::get<1>(ws)).socket().close(ignored);
    }
};

// The coroutines and timer handlers call `shared_from_this`/`weak_from_this`, which need the
// object to be owned by a `shared_ptr`, so construction goes through here.
std::shared_ptr<EngineIoClient> EngineIoClient::create(asio::any_io_executor executor, Options options,
                                                       Handlers handlers) {
    return std::shared_ptr<EngineIoClient>(new EngineIoClient(std::move(executor), std::move(options), std::move(handlers)));
}

namespace {

// The WebSocket paths later take `http_.tlsContext()`, so polling and WebSocket share one TLS
// context. When none is configured, a default one is made.
HttpClient::Options httpOptions(const EngineIoClient::Options& o) {
    HttpClient::Options h;
    h.tls = o.tls ? o.tls : makeTlsContext();
    h.maxBodyBytes = o.maxMessageBytes;
    return h;
}

}  // namespace

EngineIoClient::EngineIoClient(asio::any_io_executor executor, Options options, Handlers handlers)
    : executor_(executor),
      options_(std::move(options)),
      handlers_(std::move(handlers)),
      http_(executor, httpOptions(options_)),
      heartbeat_(executor),
      closeGrace_(executor) {
    // An unparsable URL leaves the state closed, and `open` then throws "invalid server URL".
    auto base = parseHttpUrl(options_.url);
    if (base) base_ = *base;
    else state_ = State::closed;  // open() reports it
    // Normalises the path to one leading and one trailing slash: "engine.io//" loses its trailing
    // slashes, gains a leading one and ends as "/engine.io/".
    path_ = options_.path;
    while (!path_.empty() && path_.back() == '/') path_.pop_back();
    if (path_.empty() || path_.front() != '/') path_.insert(path_.begin(), '/');
    path_ += '/';
}

EngineIoClient::~EngineIoClient() = default;

// The incremented `t` makes each request URL distinct, e.g.
// "…?EIO=4&transport=polling&t=3&sid=abc". Before the handshake `sid` is empty, so the handshake
// request itself carries no sid.
std::string EngineIoClient::pollingUrl() {
    std::string url = base_.origin() + path_ + "?EIO=4&transport=polling&t=" + std::to_string(++requestCounter_);
    if (!handshake_.sid.empty()) url += "&sid=" + handshake_.sid;  // sids are URL-safe (checked on open)
    return url;
}

namespace {

// Allows only unreserved URL characters, so the sid can go into a query string unescaped.
bool isUrlSafe(std::string_view s) {
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '~')) return false;
    return true;
}

}  // namespace

// Shared by the polling and WebSocket opens. The state check catches a `close` that ran during the
// caller's await. Only a text open packet with a parsable handshake and a URL-safe sid is
// accepted, and the heartbeat starts from that moment.
void EngineIoClient::acceptOpen(const eio::Packet& packet) {
    if (state_ != State::opening) throw EngineIoError("closed while opening");
    auto handshake = packet.type == eio::PacketType::open && !packet.binary ? eio::parseHandshake(packet.data) : std::nullopt;
    if (!handshake || !isUrlSafe(handshake->sid)) throw EngineIoError("malformed handshake");
    handshake_ = std::move(*handshake);
    state_ = State::open;
    resetHeartbeat();
}

// `self` keeps the client alive across the awaits. In polling mode the handshake is a GET whose
// payload may carry several packets; the first one must be the open packet.
asio::awaitable<void> EngineIoClient::open() {
    auto self = shared_from_this();
    if (state_ != State::opening) throw EngineIoError("invalid server URL");
    if (options_.webSocketOnly) {
        co_await openWebSocket();
        co_return;
    }
    HttpRequest req;
    req.url = pollingUrl();
    req.timeout = options_.requestTimeout;
    const auto res = co_await http_.request(std::move(req));
    // A `close` during the request has already torn the session down, so the open must not go on.
    if (state_ != State::opening) throw EngineIoError("closed while opening");
    if (!res.ok()) throw EngineIoError("handshake refused with HTTP status " + std::to_string(res.status));
    auto packets = eio::decodePayload(res.body);
    if (!packets || packets->empty()) throw EngineIoError("malformed handshake");
    acceptOpen(packets->front());
    // Polling starts at once. The upgrade runs alongside it, but only when upgrading is enabled
    // and the server lists "websocket" among its upgrades.
    pollScope_.spawn(executor_, pollLoop());
    if (options_.upgrade && std::find(handshake_.upgrades.begin(), handshake_.upgrades.end(), "websocket") != handshake_.upgrades.end())
        upgradeScope_.spawn(executor_, upgradeToWebSocket());
    // Packets that came along with the open packet are handled once the caller has seen it open.
    if (packets->size() > 1) {
        // The remaining packets are posted so that the awaiting caller resumes and sees the
        // session open before their messages arrive. Each packet re-checks the state because an
        // earlier one, such as a close, may end the session.
        packets->erase(packets->begin());
        asio::post(executor_, [self, rest = std::move(*packets)] {
            for (const auto& p : rest)
                if (self->state_ == State::open) self->handlePacket(p);
        });
    }
}

// Like every queued packet, a message is silently dropped unless the session is open.
void EngineIoClient::send(std::string message) { queue({eio::PacketType::message, std::move(message), false}); }

void EngineIoClient::queue(eio::Packet packet) {
    if (state_ != State::open) return;
    outbox_.push_back(std::move(packet));
    flush();
}

// Nothing goes out while an upgrade is in progress; `upgradeToWebSocket` calls `flush` again once
// the switch is done. Otherwise it starts the writer for whichever transport is current.
void EngineIoClient::flush() {
    if (upgrading_ || outbox_.empty()) return;
    // The flags are set here, not in the coroutines, so that two calls in a row
    // never start two writers.
    if (websocket_) {
        if (wsWriting_) return;
        wsWriting_ = true;
        // The write loop ends by itself when the outbox empties or a write fails, so it needs no
        // cancellation scope.
        asio::co_spawn(executor_, webSocketWriteLoop(), asio::detached);
    } else if (!posting_) {
        posting_ = true;
        postScope_.spawn(executor_, postLoop());
    }
}

// While opening, teardown happens at once, and the pending `open` then throws "closed while
// opening". No close path here calls `onClose`.
void EngineIoClient::close() {
    if (state_ == State::opening) {
        teardown();
        return;
    }
    if (state_ != State::open) return;
    // The close packet goes behind everything already queued, so the layer above's last messages
    // are sent before it.
    outbox_.push_back({eio::PacketType::close, {}, false});
    state_ = State::closing;
    heartbeat_.cancel();
    pollScope_.cancel();
    upgradeScope_.cancel();
    if (upgrading_) {
        // the switch is half done; nothing more can be said cleanly
        teardown();
        return;
    }
    // Whatever is queued (a goodbye of the layer above, the close packet) goes out
    // first, within a short grace period.
    closeGrace_.expires_after(std::chrono::seconds(1));
    // If the outbox has not drained within the second, the session is torn down anyway. A writer
    // that drains it first calls `teardown`, which cancels this timer, and the handler then sees
    // an error and does nothing.
    closeGrace_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
        if (!ec) self->teardown();
    });
    flush();
}

// Idempotent, and it never calls `onClose`. Aborting the websocket makes pending reads and writes
// throw; their handlers then reach `fail`, which does nothing once the state is closed.
void EngineIoClient::teardown() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    outbox_.clear();
    heartbeat_.cancel();
    closeGrace_.cancel();
    pollScope_.cancel();
    postScope_.cancel();
    upgradeScope_.cancel();
    if (websocket_) websocket_->abort();
    http_.closeIdle();
}

// Only an open session reports, so `onClose` fires at most once. `self` keeps `this` valid in case
// the handler drops the last outside reference.
void EngineIoClient::fail(const std::string& reason) {
    if (state_ != State::open) return;
    auto self = shared_from_this();
    teardown();
    if (handlers_.onClose) handlers_.onClose(reason);
}

void EngineIoClient::writeFailed() {
    // While closing, a failed goodbye just ends it; otherwise the session is lost.
    if (state_ == State::closing) teardown();
    else fail("transport error");
}

// Each received packet pushes the deadline forward. For example, a 25 s interval with a 20 s
// time-out allows 45 s of silence. Re-arming cancels the earlier wait, whose handler gets an error
// and returns. The weak pointer keeps the timer from holding the client alive.
void EngineIoClient::resetHeartbeat() {
    heartbeat_.expires_after(handshake_.pingInterval + handshake_.pingTimeout);
    heartbeat_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->fail("ping timeout");
    });
}

void EngineIoClient::handlePacket(const eio::Packet& packet) {
    if (state_ != State::open) return;
    resetHeartbeat();
    switch (packet.type) {
        // Answers the server's ping with a pong carrying the same data.
        case eio::PacketType::ping: queue({eio::PacketType::pong, packet.data, false}); break;
        case eio::PacketType::message:
            if (!packet.binary && handlers_.onMessage) {
                // A throwing handler must not end the read loop that called it.
                try {
                    handlers_.onMessage(packet.data);
                } catch (const std::exception& e) {
                    log::devLog().append(std::string("engine.io: message handler failed: ") + e.what());
                } catch (...) {
                    log::devLog().append("engine.io: message handler failed");
                }
            }
            break;
        // A close from the server ends the session and is reported as "transport close".
        case eio::PacketType::close: fail("transport close"); break;
        default: break;  // open, pong, upgrade, noop: nothing to do
    }
}

// Keeps one GET outstanding at a time, while `polling_` tells the upgrade that a request is still
// out. The loop stops once the session leaves open or a WebSocket switch starts.
asio::awaitable<void> EngineIoClient::pollLoop() {
    auto self = shared_from_this();
    while (state_ == State::open && !websocket_ && !upgrading_) {
        HttpRequest req;
        req.url = pollingUrl();
        // The server answers a poll at the latest with its next ping.
        req.timeout = handshake_.pingInterval + handshake_.pingTimeout + options_.requestTimeout;
        polling_ = true;
        HttpResponse res;
        try {
            res = co_await http_.request(std::move(req));
        } catch (const std::exception&) {
            polling_ = false;
            fail("transport error");
            co_return;
        }
        polling_ = false;
        // The session was closed or failed while the request was out.
        if (state_ != State::open) co_return;
        if (!res.ok()) {
            fail("transport error");
            co_return;
        }
        const auto packets = eio::decodePayload(res.body);
        if (!packets) {
            fail("parse error");
            co_return;
        }
        for (const auto& p : *packets) {
            if (state_ != State::open) co_return;
            handlePacket(p);
        }
    }
}

asio::awaitable<void> EngineIoClient::postLoop() {
    auto self = shared_from_this();
    // Also runs while closing, so that the close packet can drain. Each packet counts as its data
    // plus two bytes, and the first packet is always taken. With maxPayload 100 and packets of 60
    // and 50 bytes, 62 + 52 = 114 exceeds the limit, so the second packet waits for the next
    // request.
    while ((state_ == State::open || state_ == State::closing) && !websocket_ && !upgrading_ && !outbox_.empty()) {
        // One request carries as many packets as the server's limit allows (at least one).
        std::vector<eio::Packet> batch;
        std::size_t bytes = 0;
        while (!outbox_.empty()) {
            const auto size = outbox_.front().data.size() + 2;
            if (!batch.empty() && bytes + size > handshake_.maxPayload) break;
            bytes += size;
            batch.push_back(std::move(outbox_.front()));
            outbox_.pop_front();
        }
        HttpRequest req;
        req.method = "POST";
        req.url = pollingUrl();
        req.headers = {{"Content-Type", "text/plain;charset=UTF-8"}};
        req.body = eio::encodePayload(batch);
        req.timeout = options_.requestTimeout;
        bool delivered = false;
        try {
            delivered = (co_await http_.request(std::move(req))).ok();
        } catch (const std::exception&) {
        }
        // A failed or non-2xx POST loses the batch, and `writeFailed` ends the session.
        if (!delivered) {
            posting_ = false;
            writeFailed();
            co_return;
        }
    }
    // A closing session whose outbox has drained ends here. If the switch to WebSocket finished
    // meanwhile, `flush` hands any remaining packets to the WebSocket writer.
    posting_ = false;
    if (state_ == State::closing && outbox_.empty()) teardown();
    else if (state_ == State::open && websocket_) flush();
}

// The WebSocket-only open carries no sid, and the server's first message must be the open packet.
asio::awaitable<void> EngineIoClient::openWebSocket() {
    HttpUrl url = base_;
    url.target = path_ + "?EIO=4&transport=websocket";
    auto ws = std::make_unique<WebSocket>(co_await openStream(executor_, url, http_.tlsContext().get(), options_.requestTimeout),
                                          options_.requestTimeout, options_.maxMessageBytes);
    co_await ws->handshake(url.hostHeader(), url.target);
    asio::steady_timer deadline(executor_, options_.requestTimeout);
    // The `||` operator races the read against the deadline, and whichever finishes first cancels
    // the other.
    auto first = co_await (ws->read() || deadline.async_wait(use_awaitable));
    if (first.index() != 0) throw EngineIoError("handshake timed out");
    const auto& [text, binary] = std::get<0>(first);
    const auto packet = binary ? std::nullopt : eio::decodePacket(text);
    if (!packet) throw EngineIoError("malformed handshake");
    acceptOpen(*packet);
    // The socket is kept only after the handshake is accepted; if anything throws earlier, `ws` is
    // destroyed with its stream.
    websocket_ = std::move(ws);
    asio::co_spawn(executor_, webSocketReadLoop(), asio::detached);
}

// Any failure before `upgrading_` is set simply leaves the session on polling.
asio::awaitable<void> EngineIoClient::upgradeToWebSocket() {
    auto self = shared_from_this();
    std::unique_ptr<WebSocket> ws;
    try {
        HttpUrl url = base_;
        url.target = path_ + "?EIO=4&transport=websocket&sid=" + handshake_.sid;
        auto stream = co_await openStream(executor_, url, http_.tlsContext().get(), options_.requestTimeout);
        ws = std::make_unique<WebSocket>(std::move(stream), options_.requestTimeout, options_.maxMessageBytes);
        co_await ws->handshake(url.hostHeader(), url.target);
        co_await ws->write("2probe");
        asio::steady_timer deadline(executor_, options_.requestTimeout);
        auto answer = co_await (ws->read() || deadline.async_wait(use_awaitable));
        if (answer.index() != 0) co_return;  // no answer in time: stay on polling
        const auto& [text, binary] = std::get<0>(answer);
        if (binary || text != "3probe" || state_ != State::open) co_return;

        // Pause polling: no new requests; wait for those out to come back (the
        // server ends a pending poll with a noop once it has seen the probe).
        upgrading_ = true;
        // `flush` starts no new POST while `upgrading_` is set, so this 5 ms loop waits only for
        // requests already out.
        while (polling_ || posting_) {
            asio::steady_timer tick(executor_, std::chrono::milliseconds(5));
            co_await tick.async_wait(use_awaitable);
            if (state_ != State::open) co_return;
        }
        // Sends the upgrade packet, after which the server expects traffic only on the WebSocket.
        co_await ws->write("5");
    } catch (const std::exception&) {
        if (ws) ws->abort();
        if (upgrading_ && state_ == State::open) {
            // The switch broke half-way: the session is in an unknown state.
            upgrading_ = false;
            fail("transport error");
        }
        co_return;
    }
    // The session was closed or failed during the final write, so the new socket is dropped.
    if (state_ != State::open) {
        ws->abort();
        co_return;
    }
    websocket_ = std::move(ws);
    upgrading_ = false;
    asio::co_spawn(executor_, webSocketReadLoop(), asio::detached);
    // Sends whatever was queued while the switch was in progress.
    flush();
}

// A read error, including one caused by `teardown`'s abort, goes to `fail`, which is a no-op once
// the session is closed.
asio::awaitable<void> EngineIoClient::webSocketReadLoop() {
    auto self = shared_from_this();
    while (state_ == State::open) {
        std::pair<std::string, bool> frame;
        try {
            frame = co_await websocket_->read();
        } catch (const std::exception&) {
            fail("transport close");
            co_return;
        }
        if (state_ != State::open) co_return;
        if (frame.second) {  // binary messages are not used by this client
            // A binary frame is ignored as content but still counts as activity for the heartbeat.
            resetHeartbeat();
            continue;
        }
        const auto packet = eio::decodePacket(frame.first);
        if (!packet) {
            fail("parse error");
            co_return;
        }
        handlePacket(*packet);
    }
}

// Sends one packet per frame, in order, and `wsWriting_` keeps it the only writer. It also runs
// while closing and tears the session down once the outbox is empty.
asio::awaitable<void> EngineIoClient::webSocketWriteLoop() {
    auto self = shared_from_this();
    while ((state_ == State::open || state_ == State::closing) && !outbox_.empty()) {
        auto packet = std::move(outbox_.front());
        outbox_.pop_front();
        try {
            co_await websocket_->write(eio::encodePacket(packet));
        } catch (const std::exception&) {
            wsWriting_ = false;
            writeFailed();
            co_return;
        }
    }
    wsWriting_ = false;
    if (state_ == State::closing && outbox_.empty()) teardown();
}

}  // namespace quorvel::net
