/*
 * Serves the embedded app files and a WebSocket bridge to a browser on 127.0.0.1. LoopbackServer
 * binds the acceptor, and start spawns acceptLoop. acceptLoop counts connections in ServerShared
 * and spawns one serveConnection coroutine per socket; that coroutine's ConnectionSlot gives the
 * count back and wakes the loop when the server was full. serveConnection checks Host and Origin
 * on every request, answers GET and HEAD from the file table, and turns an upgrade to /bridge into
 * a BridgeSession. That session must first receive a JSON message carrying the matching token. It
 * then relays messages to the bridge and writes replies and events through one queue. Counters and
 * flags are plain fields touched only from coroutines and handlers on the server's executor; main
 * runs that io_context on one thread.
 */
#include "serve/loopback_server.hpp"

#include "log/dev_log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>
#include <iostream>

namespace quorvel::serve {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool isAllowedHost(std::string_view host, unsigned short port) {
    std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

bool isAllowedOrigin(std::string_view origin, unsigned short port) {
    // A request without an Origin header passes. One carrying another site's origin is refused.
    if (origin.empty()) return true;
    std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

std::string makeToken() {
    // 24 random bytes give a 48-character hex token.
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the bridge token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    // Wipes the raw bytes; the hex copy lives on in out.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

// Shared through shared_ptr by the server, the accept loop and every connection, so it lives until
// the last of them ends.
struct ServerShared {
    bridge::Bridge& bridge;
    embedded::FileTable files;
    std::string token;
    ServerLimits limits;
    unsigned short port = 0;
    // Raised by acceptLoop before a connection is spawned, and lowered by that connection's
    // ConnectionSlot.
    std::size_t connections = 0;
    // The accept loop waits on this while the server is full; a closing connection cancels it.
    std::shared_ptr<asio::steady_timer> slotFreed{};
};

namespace {

// One bridge connection. Writes are queued so that replies and events never interleave.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
public:
    BridgeSession(websocket::stream<beast::tcp_stream> ws, bridge::Bridge& bridge, std::string token,
                  const ServerLimits& limits)
        : ws_(std::move(ws)), bridge_(bridge), token_(std::move(token)), limits_(limits) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        // The timer and bridge callbacks hold only a weak pointer, so they never keep a finished
        // session alive.
        std::weak_ptr<BridgeSession> weak = self;
        // Until the token has arrived the peer is anyone on this machine: it gets
        // one small message and a few seconds, however it answers pings.
        asio::steady_timer deadline(ws_.get_executor());
        // If no client exists when the timer fires, the socket is closed. Cancelling the timer
        // completes the wait with an error code, so nothing happens.
        deadline.expires_after(limits_.tokenTimeout);
        deadline.async_wait([weak](boost::system::error_code ec) {
            if (auto s = weak.lock(); !ec && s && !s->client_) s->drop();
        });
        try {
            ws_.read_message_max(limits_.maxTokenMessage);
            co_await ws_.async_read(buffer, asio::use_awaitable);
            deadline.cancel();
            // A wrong or malformed token closes with a policy error before any bridge client
            // exists.
            if (!tokenMatches(beast::buffers_to_string(buffer.data()))) {
                co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "Bridge token refused"),
                                         asio::use_awaitable);
                co_return;
            }
            // Beast appends to the buffer, so it is emptied before the next message is read.
            buffer.consume(buffer.size());
            ws_.read_message_max(limits_.maxMessage);
            // The callback receives events the bridge pushes. The returned id is used for handle
            // and disconnect.
            client_ = bridge_.connect([weak](std::string text) {
                if (auto s = weak.lock()) s->enqueue(std::move(text));
            });
            for (;;) {
                co_await ws_.async_read(buffer, asio::use_awaitable);
                std::string text = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                // Replies go through the same queue as events, so one writer keeps them in order.
                bridge_.handle(client_, std::move(text), [weak](std::string reply) {
                    if (auto s = weak.lock()) s->enqueue(std::move(reply));
                });
            }
        } catch (const std::exception&) {
            // Closed by the page or the network; nothing to report.
        }
        // Reached once a read throws, for example when the peer closes, drop runs or the WebSocket
        // times out.
        if (client_) bridge_.disconnect(client_);
        closed_ = true;
    }

private:
    // The length is checked first because CRYPTO_memcmp compares a fixed number of bytes. The
    // comparison takes the same time wherever the bytes differ.
    bool tokenMatches(const std::string& first) const {
        boost::system::error_code ec;
        auto v = boost::json::parse(first, ec);
        if (ec || !v.is_object()) return false;
        auto* t = v.as_object().if_contains("token");
        if (!t || !t->is_string() || t->as_string().size() != token_.size()) return false;
        return CRYPTO_memcmp(t->as_string().data(), token_.data(), token_.size()) == 0;
    }

    // Ends the connection at once; the reads and writes under way fail and unwind.
    void drop() {
        // closed_ turns later enqueue calls into no-ops. Closing the socket makes the pending read
        // and write complete with errors.
        closed_ = true;
        queue_.clear();
        queuedBytes_ = 0;
        beast::get_lowest_layer(ws_).close();
    }

    void enqueue(std::string text) {
        if (closed_) return;
        // Counted before queueing, so a message that takes the total past maxQueuedBytes drops the
        // connection. writeLoop subtracts each message once it is written.
        queuedBytes_ += text.size();
        if (queuedBytes_ > limits_.maxQueuedBytes) {
            // A page that stops reading would otherwise hold every reply and event in memory.
            log::devLog().append("browser mode: a page stopped reading its replies; its connection was closed");
            drop();
            return;
        }
        queue_.push_back(std::move(text));
        if (!writing_) {
            writing_ = true;
            // writing_ keeps a single writeLoop running, and the shared pointer it is given keeps
            // the session alive while that loop runs.
            asio::co_spawn(ws_.get_executor(), writeLoop(shared_from_this()), asio::detached);
        }
    }

    asio::awaitable<void> writeLoop(std::shared_ptr<BridgeSession> keepAlive) {
        (void)keepAlive;  // the session lives until its queue is written
        try {
            // Messages enqueued while a write is awaited are picked up by this same loop.
            while (!queue_.empty() && !closed_) {
                // Owned here while it is written: a drop clears the queue meanwhile.
                std::string text = std::move(queue_.front());
                queue_.pop_front();
                ws_.text(true);
                co_await ws_.async_write(asio::buffer(text), asio::use_awaitable);
                // std::min stops an underflow when drop reset queuedBytes_ to zero during this
                // write.
                queuedBytes_ -= std::min(queuedBytes_, text.size());
            }
        } catch (const std::exception&) {
            queue_.clear();
            queuedBytes_ = 0;
        }
        // Nothing suspends between the empty check and this line, so an enqueue cannot fall in
        // between and be left unwritten.
        writing_ = false;
    }

    websocket::stream<beast::tcp_stream> ws_;
    bridge::Bridge& bridge_;
    std::string token_;
    ServerLimits limits_;
    bridge::ClientId client_ = 0;
    std::deque<std::string> queue_;
    std::size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

http::response<http::string_body> plain(http::status status, unsigned version, std::string text) {
    http::response<http::string_body> res{status, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    res.prepare_payload();
    return res;
}

// Counts a connection against the limit while it lives.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<ServerShared> shared) : shared_(std::move(shared)) {}
    // Cancelling wakes acceptLoop's wait on slotFreed; as_tuple turns the cancellation into a
    // value instead of an exception.
    ~ConnectionSlot() {
        --shared_->connections;
        if (shared_->slotFreed) shared_->slotFreed->cancel();
    }
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

private:
    std::shared_ptr<ServerShared> shared_;
};

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared) {
    // Created first, so every exit, including an exception, gives the count back.
    ConnectionSlot slot(shared);
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            // Each request has 60 seconds to be read and answered, so an idle keep-alive
            // connection ends after 60 seconds.
            stream.expires_after(std::chrono::seconds(60));
            http::request_parser<http::string_body> parser;
            // A larger body makes the read throw, which ends the connection.
            parser.body_limit(64 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto req = parser.release();
            const unsigned version = req.version();
            const bool keepAlive = req.keep_alive();

            std::string_view host(req[http::field::host].data(), req[http::field::host].size());
            std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
            // A request that fails the check is refused, and the connection is closed.
            if (!isAllowedHost(host, shared->port) || !isAllowedOrigin(origin, shared->port)) {
                auto res = plain(http::status::forbidden, version, "Forbidden");
                res.keep_alive(false);
                co_await http::async_write(stream, res, asio::use_awaitable);
                break;
            }
            std::string_view target(req.target().data(), req.target().size());
            if (websocket::is_upgrade(req)) {
                if (target != "/bridge") {
                    co_await http::async_write(stream, plain(http::status::not_found, version, "Not found"), asio::use_awaitable);
                    break;
                }
                // The stream's own timeout is switched off; the WebSocket's suggested server
                // timeouts take over.
                stream.expires_never();
                websocket::stream<beast::tcp_stream> ws(std::move(stream));
                ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                ws.read_message_max(shared->limits.maxTokenMessage);
                co_await ws.async_accept(req, asio::use_awaitable);
                auto session = std::make_shared<BridgeSession>(std::move(ws), shared->bridge, shared->token, shared->limits);
                // The session runs inside this coroutine, so the slot counts a bridge connection
                // until it ends.
                co_await session->run();
                co_return;
            }
            if (req.method() != http::verb::get && req.method() != http::verb::head) {
                auto res = plain(http::status::method_not_allowed, version, "Method not allowed");
                res.keep_alive(keepAlive);
                co_await http::async_write(stream, res, asio::use_awaitable);
            } else {
                auto served = embedded::serve(shared->files, target);
                http::response<http::string_body> res{static_cast<http::status>(served.status), version};
                res.set(http::field::content_type, served.contentType);
                res.set(http::field::cache_control, "no-store");
                res.set("X-Content-Type-Options", "nosniff");
                res.set("Referrer-Policy", "no-referrer");
                res.set("Content-Security-Policy", embedded::kContentSecurityPolicy);
                res.body() = std::move(served.body);
                res.prepare_payload();
                // prepare_payload has already set Content-Length to the full body size, so HEAD
                // gets GET's headers with no body.
                if (req.method() == http::verb::head) res.body().clear();
                res.keep_alive(keepAlive);
                co_await http::async_write(stream, res, asio::use_awaitable);
            }
            // Otherwise the same connection waits for the next request.
            if (!keepAlive) break;
        }
    } catch (const std::exception&) {
        // A client that goes away mid-request needs no answer.
    }
    beast::error_code ec;
    // Shuts down the sending side so the client sees the end of the stream; errors are ignored.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<ServerShared> shared) {
    const auto& limits = shared->limits;
    auto pause = limits.acceptRetryMin;
    // Created here, so a ConnectionSlot that ends before start has run finds it null and skips the
    // cancel.
    shared->slotFreed = std::make_shared<asio::steady_timer>(acceptor.get_executor());
    asio::steady_timer retry(acceptor.get_executor());
    for (;;) {
        if (shared->connections >= limits.maxConnections) {
            // Full: newcomers wait in the kernel's backlog until a connection ends.
            auto slotFreed = shared->slotFreed;
            // Expiring at the largest time point means only a cancel from a ConnectionSlot ends
            // this wait.
            slotFreed->expires_at(asio::steady_timer::time_point::max());
            co_await slotFreed->async_wait(asio::as_tuple(asio::use_awaitable));
            // After waking, the loop stops if the acceptor was closed in the meantime.
            if (!acceptor.is_open()) co_return;
            continue;
        }
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        if (ec) {
            // Out of file descriptors (or memory): the connection stays queued and an
            // immediate retry fails the same way, so wait before trying again.
            if (pause == limits.acceptRetryMin)
                log::devLog().append("browser mode: cannot accept a connection (" + ec.message() + "); retrying");
            retry.expires_after(pause);
            co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
            // The pause doubles after each failure, up to acceptRetryMax. With a minimum of m, the
            // waits are m, 2m, 4m and so on.
            pause = std::min(pause * 2, limits.acceptRetryMax);
            continue;
        }
        // Reset after a success, so the next failure is logged again.
        pause = limits.acceptRetryMin;
        // Counted before spawning, so the full check on the next pass already sees this
        // connection.
        ++shared->connections;
        asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), shared), asio::detached);
    }
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, bridge::Bridge& bridge, embedded::FileTable files,
                               unsigned short port, std::string token, ServerLimits limits)
    : shared_(std::make_shared<ServerShared>(ServerShared{bridge, files, std::move(token), limits})),
      acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    // A requested port of 0 resolves here to the port the system chose. The Host and Origin checks
    // and url() use that real port.
    port_ = acceptor_.local_endpoint().port();
    shared_->port = port_;
}

std::string LoopbackServer::url() const {
    // The token sits in the fragment, which browsers do not send in HTTP requests; the page reads
    // it from there.
    return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + shared_->token;
}

// acceptLoop holds the acceptor by reference, so this server must outlive the loop.
void LoopbackServer::start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(acceptor_, shared_), asio::detached); }

}  // namespace quorvel::serve
