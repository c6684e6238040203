/*
 * Turns an absolute http, https, ws or wss URL into host, port and request target, then opens a
 * connected stream to it, plain or TLS. parseHttpUrl produces the HttpUrl that openStream
 * consumes. openStream resolves the host under a deadline timer and connects with the same
 * deadline set as the stream's expiry. For TLS it sets SNI and host-name verification before the
 * handshake. AnyStream lets callers reach the TCP layer the same way for both kinds of stream.
 */
#include "net/stream.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

namespace quorvel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::use_awaitable;

std::optional<HttpUrl> parseHttpUrl(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text);
    if (!parsed) {
        // parse_absolute_uri refuses fragments; a request never sends one anyway
        auto withFragment = boost::urls::parse_uri(text);
        if (!withFragment) return std::nullopt;
        parsed = boost::urls::parse_absolute_uri(text.substr(0, text.find('#')));
        if (!parsed) return std::nullopt;
    }
    const auto& u = *parsed;
    HttpUrl out;
    const auto scheme = u.scheme();
    if (scheme == "https" || scheme == "wss") out.tls = true;
    else if (scheme != "http" && scheme != "ws") return std::nullopt;
    // A URL with user info is refused rather than having that part dropped.
    if (!u.has_authority() || u.host().empty() || u.has_userinfo()) return std::nullopt;
    out.host = u.host_type() == boost::urls::host_type::ipv6 ? std::string(u.encoded_host_address())
                                                            : std::string(u.encoded_host());
    if (u.has_port()) {
        if (u.port().empty()) out.port = out.tls ? 443 : 80;
        else if (u.port_number() == 0) return std::nullopt;
        else out.port = u.port_number();
    } else {
        out.port = out.tls ? 443 : 80;
    }
    out.target = std::string(u.encoded_path());
    // The target is never empty: a bare host gets "/", and the query is appended still encoded.
    if (out.target.empty()) out.target = "/";
    if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
    return out;
}

std::string HttpUrl::hostHeader() const {
    // Only IPv6 hosts contain a colon, and the header needs them in brackets. For example, host
    // "::1" with port 8443 gives "[::1]:8443", and the same host over TLS on 443 gives "[::1]".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (tls ? 443 : 80)) h += ":" + std::to_string(port);
    return h;
}

std::string HttpUrl::origin() const {
    return std::string(tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

beast::tcp_stream& AnyStream::tcp() {
    // Alternative 0 holds the plain stream; for TLS, the TCP stream is the lowest layer under the
    // SSL stream.
    if (auto* plain = std::get_if<0>(&stream)) return **plain;
    return beast::get_lowest_layer(*std::get<1>(stream));
}

namespace {

bool isIpLiteral(const std::string& host) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

asio::awaitable<AnyStream> openStream(asio::any_io_executor executor, const HttpUrl& url, asio::ssl::context* tls,
                                      std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;

    asio::ip::tcp::resolver resolver(executor);
    asio::steady_timer guard(executor, deadline);
    // Cancels the resolver only if the timer actually expired; a cancelled wait arrives with an
    // error and leaves the resolver alone.
    guard.async_wait([&resolver](boost::system::error_code ec) {
        if (!ec) resolver.cancel();
    });
    asio::ip::tcp::resolver::results_type endpoints;
    try {
        endpoints = co_await resolver.async_resolve(url.host, std::to_string(url.port), use_awaitable);
    } catch (const boost::system::system_error& e) {
        // A resolve aborted by the deadline is reported as beast's time-out error rather than as a
        // cancellation.
        if (e.code() == asio::error::operation_aborted) throw boost::system::system_error(beast::error::timeout);
        throw;
    }
    guard.cancel();

    AnyStream out;
    if (url.tls) {
        if (!tls) throw boost::system::system_error(asio::error::invalid_argument, "no TLS context");
        auto stream = std::make_unique<TlsStream>(executor, *tls);
        // SNI is sent only for host names, never for IP literals. The verify callback checks the
        // certificate against url.host in both cases.
        if (!isIpLiteral(url.host) && !SSL_set_tlsext_host_name(stream->native_handle(), url.host.c_str()))
            throw boost::system::system_error(asio::error::invalid_argument, "bad TLS host name");
        stream->set_verify_mode(asio::ssl::verify_peer);
        stream->set_verify_callback(asio::ssl::host_name_verification(url.host));
        out.stream = std::move(stream);
    } else {
        out.stream = std::make_unique<PlainStream>(executor);
    }
    auto& tcp = out.tcp();
    // Uses the absolute deadline, so the time spent resolving is deducted from the connect and the
    // handshake too.
    tcp.expires_at(deadline);
    co_await tcp.async_connect(endpoints, use_awaitable);
    tcp.socket().set_option(asio::ip::tcp::no_delay(true));
    if (auto* stream = std::get_if<1>(&out.stream))
        co_await (*stream)->async_handshake(asio::ssl::stream_base::client, use_awaitable);
    // Clears the expiry so the caller's later reads and writes are not cut off by this deadline.
    tcp.expires_never();
    co_return out;
}

}  // namespace quorvel::net
