// URLs and byte streams shared by the HTTP client and the WebSocket transport:
// one resolved, connected and (for https/wss) verified TLS stream per call.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::net {

// An absolute http(s) or ws(s) URL split the way a connection needs it.
struct HttpUrl {
    bool tls = false;
    std::string host;  // without IPv6 brackets
    std::uint16_t port = 0;
    std::string target = "/";  // path and query, never empty

    std::string hostHeader() const;  // host, with the port when it is not the scheme's default
    std::string origin() const;      // scheme://host:port, the key of a connection pool
};
std::optional<HttpUrl> parseHttpUrl(std::string_view url);

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A connected stream, plain or TLS.
struct AnyStream {
    std::variant<std::unique_ptr<PlainStream>, std::unique_ptr<TlsStream>> stream;

    boost::beast::tcp_stream& tcp();
    bool isTls() const { return stream.index() == 1; }
};

// Resolves, connects and, for TLS URLs, performs the handshake with SNI and the
// host-name check. Throws boost::system::system_error; the whole thing fails with
// a time-out error once `timeout` has passed. The stream's expiry is left cleared.
boost::asio::awaitable<AnyStream> openStream(boost::asio::any_io_executor executor, const HttpUrl& url,
                                             boost::asio::ssl::context* tls,
                                             std::chrono::steady_clock::duration timeout);

}  // namespace quorvel::net
