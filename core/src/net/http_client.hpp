// The core's one HTTP client: plain and TLS (always verified), connections kept
// alive per origin, a deadline per request, and cancellation through Asio's
// per-operation cancellation (e.g. `co_await (client.request(r) || timer.async_wait(...))`).
#pragma once

#include "net/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute http or https URL
    Headers headers;
    std::string body;
    std::chrono::milliseconds timeout{30'000};  // for the whole exchange, connecting included
};

struct HttpResponse {
    unsigned status = 0;
    Headers headers;
    std::string body;

    bool ok() const { return status >= 200 && status < 300; }
    // The first header of that name (names compare case-insensitively), or null.
    const std::string* header(std::string_view name) const;
};

class HttpClient {
public:
    struct Options {
        std::shared_ptr<boost::asio::ssl::context> tls;  // null: the system's trust store
        std::size_t maxBodyBytes = 64 * 1024 * 1024;
        std::size_t maxIdlePerOrigin = 4;
        std::chrono::seconds idleLifetime{30};
    };

    explicit HttpClient(boost::asio::any_io_executor executor);
    HttpClient(boost::asio::any_io_executor executor, Options options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any status is a result; failures to connect, send or receive (and the
    // deadline) throw boost::system::system_error. A malformed URL throws too.
    // The client may be destroyed while requests are in flight.
    boost::asio::awaitable<HttpResponse> request(HttpRequest request);

    // Drops the kept-alive connections.
    void closeIdle();

    boost::asio::any_io_executor executor() const { return executor_; }
    const std::shared_ptr<boost::asio::ssl::context>& tlsContext() const;

private:
    struct State;
    boost::asio::any_io_executor executor_;
    std::shared_ptr<State> state_;
};

}  // namespace quorvel::net
