#include "serve/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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
    if (origin.empty()) return true;
    std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

std::string makeToken() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random source for the bridge token");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    return out;
}

struct ServerShared {
    bridge::Bridge& bridge;
    embedded::FileTable files;
    std::string token;
    unsigned short port = 0;
};

namespace {

// One bridge connection. Writes are queued so that replies and events never interleave.
class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
public:
    BridgeSession(websocket::stream<beast::tcp_stream> ws, bridge::Bridge& bridge, std::string token)
        : ws_(std::move(ws)), bridge_(bridge), token_(std::move(token)) {}

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        try {
            co_await ws_.async_read(buffer, asio::use_awaitable);
            if (!tokenMatches(beast::buffers_to_string(buffer.data()))) {
                co_await ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, "Bridge token refused"),
                                         asio::use_awaitable);
                co_return;
            }
            buffer.consume(buffer.size());
            std::weak_ptr<BridgeSession> weak = self;
            client_ = bridge_.connect([weak](std::string text) {
                if (auto s = weak.lock()) s->enqueue(std::move(text));
            });
            for (;;) {
                co_await ws_.async_read(buffer, asio::use_awaitable);
                std::string text = beast::buffers_to_string(buffer.data());
                buffer.consume(buffer.size());
                bridge_.handle(client_, std::move(text), [weak](std::string reply) {
                    if (auto s = weak.lock()) s->enqueue(std::move(reply));
                });
            }
        } catch (const std::exception&) {
            // Closed by the page or the network; nothing to report.
        }
        if (client_) bridge_.disconnect(client_);
        closed_ = true;
    }

private:
    bool tokenMatches(const std::string& first) const {
        boost::system::error_code ec;
        auto v = boost::json::parse(first, ec);
        if (ec || !v.is_object()) return false;
        auto* t = v.as_object().if_contains("token");
        if (!t || !t->is_string() || t->as_string().size() != token_.size()) return false;
        return CRYPTO_memcmp(t->as_string().data(), token_.data(), token_.size()) == 0;
    }

    void enqueue(std::string text) {
        if (closed_) return;
        queue_.push_back(std::move(text));
        if (!writing_) {
            writing_ = true;
            asio::co_spawn(ws_.get_executor(), writeLoop(shared_from_this()), asio::detached);
        }
    }

    asio::awaitable<void> writeLoop(std::shared_ptr<BridgeSession> keepAlive) {
        (void)keepAlive;  // the session lives until its queue is written
        try {
            while (!queue_.empty()) {
                ws_.text(true);
                co_await ws_.async_write(asio::buffer(queue_.front()), asio::use_awaitable);
                queue_.pop_front();
            }
        } catch (const std::exception&) {
            queue_.clear();
        }
        writing_ = false;
    }

    websocket::stream<beast::tcp_stream> ws_;
    bridge::Bridge& bridge_;
    std::string token_;
    bridge::ClientId client_ = 0;
    std::deque<std::string> queue_;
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

asio::awaitable<void> serveConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    try {
        for (;;) {
            stream.expires_after(std::chrono::seconds(60));
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
            auto req = parser.release();
            const unsigned version = req.version();
            const bool keepAlive = req.keep_alive();

            std::string_view host(req[http::field::host].data(), req[http::field::host].size());
            std::string_view origin(req[http::field::origin].data(), req[http::field::origin].size());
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
                stream.expires_never();
                websocket::stream<beast::tcp_stream> ws(std::move(stream));
                ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
                ws.read_message_max(16 * 1024 * 1024);
                co_await ws.async_accept(req, asio::use_awaitable);
                auto session = std::make_shared<BridgeSession>(std::move(ws), shared->bridge, shared->token);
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
                if (req.method() == http::verb::head) res.body().clear();
                res.keep_alive(keepAlive);
                co_await http::async_write(stream, res, asio::use_awaitable);
            }
            if (!keepAlive) break;
        }
    } catch (const std::exception&) {
        // A client that goes away mid-request needs no answer.
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> acceptLoop(tcp::acceptor& acceptor, std::shared_ptr<ServerShared> shared) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(acceptor.get_executor(), serveConnection(std::move(socket), shared), asio::detached);
    }
}

}  // namespace

LoopbackServer::LoopbackServer(asio::io_context& io, bridge::Bridge& bridge, embedded::FileTable files,
                               unsigned short port, std::string token)
    : shared_(std::make_shared<ServerShared>(ServerShared{bridge, files, std::move(token)})),
      acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)) {
    port_ = acceptor_.local_endpoint().port();
    shared_->port = port_;
}

std::string LoopbackServer::url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + shared_->token;
}

void LoopbackServer::start() { asio::co_spawn(acceptor_.get_executor(), acceptLoop(acceptor_, shared_), asio::detached); }

}  // namespace quorvel::serve
