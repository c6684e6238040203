// One JSON call to the relay server, with the conventions every call follows:
// JSON bodies, the bearer token when signed in, and a status outside 200–299
// reported as "Failed to <what>: <status>".
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::server {

// A call that reached the server and was refused (or answered something that is not JSON).
class ApiError : public std::runtime_error {
public:
    ApiError(const std::string& message, unsigned status) : std::runtime_error(message), status_(status) {}
    unsigned status() const noexcept { return status_; }  // 0: the answer was not JSON

private:
    unsigned status_;
};

struct ApiCall {
    std::string method = "GET";
    std::string url;                        // from apiUrl()
    std::optional<boost::json::value> body;  // sent as JSON
    std::string token;                      // bearer token; empty for unauthenticated calls
    std::string what;                       // "fetch sessions" → "Failed to fetch sessions: 500"
};

// The parsed JSON answer. Throws ApiError for a refused call or a non-JSON
// answer; network failures and time-outs throw boost::system::system_error.
boost::asio::awaitable<boost::json::value> callJson(net::HttpClient& http, ApiCall call);

}  // namespace quorvel::server
