/*
 * Builds one JSON request to the relay from an ApiCall and awaits it through the given HttpClient.
 * A refused status becomes an ApiError carrying that status. The body is parsed only after the
 * status check, and a body that is not JSON becomes an ApiError with status 0.
 */
#include "server/api_call.hpp"

#include <boost/json.hpp>

namespace quorvel::server {

boost::asio::awaitable<boost::json::value> callJson(net::HttpClient& http, ApiCall call) {
    net::HttpRequest request;
    request.method = call.method;
    request.url = std::move(call.url);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("Accept", "application/json");
    // An empty token means an unauthenticated call, so no Authorization header is sent at all.
    if (!call.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + call.token);
    if (call.body) request.body = boost::json::serialize(*call.body);
    net::HttpResponse response = co_await http.request(std::move(request));
    if (!response.ok()) throw ApiError("Failed to " + call.what + ": " + std::to_string(response.status), response.status);
    boost::system::error_code ec;
    boost::json::value parsed = boost::json::parse(response.body, ec);
    if (ec) throw ApiError("Failed to " + call.what + ": the answer is not JSON", 0);
    co_return parsed;
}

}  // namespace quorvel::server
