/*
 * Exercises net::HttpClient against the shared SocketIoServer fixture: requests echoed back as
 * JSON, status codes with case-insensitive header lookup, TLS verification against a test CA and
 * the host name, time-outs and cancellation, and refusal of malformed requests and URLs. Each test
 * drives the client's coroutines on its own io_context through await, which rethrows a request's
 * error so that it can be checked with EXPECT_THROW.
 */
#include "loop.hpp"
#include "net/http_client.hpp"
#include "net/tls.hpp"
#include "socketio_server.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

using namespace quorvel;
using namespace quorvel::test;
namespace asio = boost::asio;
namespace json = boost::json;

namespace {

struct HttpClientTest : ::testing::Test {
    asio::io_context io;
    SocketIoServer& server = SocketIoServer::get();
    // The client trusts only the fixture's test CA. The strict client in the TLS test is built
    // without it.
    net::HttpClient http{io.get_executor(), {net::makeTlsContext(SocketIoServer::testCaPem())}};

    // Expects a 200 response whose body is a JSON object, as the echo endpoint returns; any other
    // body makes json::parse throw.
    json::object call(net::HttpRequest req) {
        const auto res = await(io, http.request(std::move(req)));
        EXPECT_EQ(res.status, 200u);
        return json::parse(res.body).as_object();
    }
};

}  // namespace

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReusesTheConnection) {
    auto req = makeRequest("PUT", server.httpUrl() + "/echo/x?q=1", {{"X-One", "1"}, {"Content-Type", "text/plain"}}, "payload");
    const auto first = call(req);
    EXPECT_EQ(first.at("method"), "PUT");
    EXPECT_EQ(first.at("url"), "/echo/x?q=1");
    EXPECT_EQ(first.at("body"), "payload");
    EXPECT_EQ(first.at("headers").at("x-one"), "1");
    EXPECT_EQ(first.at("headers").at("host").as_string(), server.httpUrl().substr(7));
    // Kept alive: the second request comes from the same client port.
    const auto second = call(makeRequest("GET", server.httpUrl() + "/echo"));
    // The server reports the peer port it saw, so an equal port means the same TCP connection was
    // reused.
    EXPECT_EQ(second.at("remotePort"), first.at("remotePort"));
    EXPECT_EQ(second.at("body"), "");
}

TEST_F(HttpClientTest, ReturnsEveryStatusWithItsHeaders) {
    for (unsigned status : {204u, 404u, 500u}) {
        const auto res = await(io, http.request(makeRequest("GET", server.httpUrl() + "/status/" + std::to_string(status))));
        EXPECT_EQ(res.status, status);
        // Header lookup ignores case, since "x-TEST" and "X-Test" find the same header.
        ASSERT_NE(res.header("x-TEST"), nullptr);
        EXPECT_EQ(*res.header("X-Test"), "yes");
        // ok() is true only for the 2xx status here, 204, and false for 404 and 500.
        EXPECT_EQ(res.ok(), status < 300);
    }
    const auto head = await(io, http.request(makeRequest("HEAD", server.httpUrl() + "/echo")));
    EXPECT_EQ(head.status, 200u);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(HttpClientTest, VerifiesCertificateChainAndHostName) {
    // Trusted CA and the certificate's own name: accepted.
    const auto res = await(io, http.request(makeRequest("GET", server.httpsUrl() + "/echo")));
    EXPECT_EQ(res.status, 200u);
    // Right CA, but 127.0.0.1 is not a name in the certificate.
    EXPECT_THROW(await(io, http.request(makeRequest("GET", server.httpsUrl("127.0.0.1") + "/echo"))), boost::system::system_error);
    // The system trust store does not know the test CA.
    net::HttpClient strict(io.get_executor());
    // A client built from the executor alone uses the default trust store, so the fixture's
    // certificate fails verification.
    EXPECT_THROW(await(io, strict.request(makeRequest("GET", server.httpsUrl() + "/echo"))), boost::system::system_error);
}

TEST_F(HttpClientTest, TimesOutAndCanBeCancelled) {
    auto hang = makeRequest("GET", server.httpUrl() + "/hang");
    // The /hang endpoint never answers, so after 300 ms the request fails with beast's timeout
    // code.
    hang.timeout = std::chrono::milliseconds(300);
    try {
        await(io, http.request(hang));
        ADD_FAILURE() << "no time-out";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::beast::error::timeout);
    }

    // Cancellation through Asio: the timer wins, the request is abandoned at once.
    hang.timeout = std::chrono::seconds(30);
    using namespace asio::experimental::awaitable_operators;
    const auto started = std::chrono::steady_clock::now();
    // The || operator runs both operations and returns a variant of whichever finishes first,
    // cancelling the other. Index 1 means the 100 ms timer won.
    auto race = [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(io, std::chrono::milliseconds(100));
        auto winner = co_await (http.request(hang) || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
    };
    EXPECT_EQ(await(io, race()), 1u);
    // Finishing far below the 30 s time-out shows that the cancelled request was abandoned at
    // once, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    // The client stays usable.
    EXPECT_EQ(call(makeRequest("GET", server.httpUrl() + "/echo")).at("method"), "GET");
}

TEST_F(HttpClientTest, RefusesMalformedRequests) {
    // A line break in a header (a token from outside, say) would smuggle in more headers.
    for (const auto& headers : {net::Headers{{"Authorization", "Bearer a\r\nX-Evil: 1"}}, net::Headers{{"X\nY", "1"}}, net::Headers{{"", "1"}}})
        EXPECT_THROW(await(io, http.request(makeRequest("GET", server.httpUrl() + "/echo", headers))), boost::system::system_error);
    // A method containing CR LF is refused like the bad headers above it.
    EXPECT_THROW(await(io, http.request(makeRequest("GET /x HTTP/1.1\r\n", server.httpUrl() + "/echo"))), boost::system::system_error);
    // Refused URLs: empty, a non-HTTP scheme, no host, no scheme, embedded credentials and port 0.
    for (const char* url : {"", "ftp://example.com/", "http://", "example.com", "http://user:pw@127.0.0.1/", "http://127.0.0.1:0/"})
        EXPECT_THROW(await(io, http.request(makeRequest("GET", url))), boost::system::system_error) << url;
    EXPECT_THROW(await(io, http.request(makeRequest("GET", "http://127.0.0.1:1/"))), boost::system::system_error);  // refused
}
