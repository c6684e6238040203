/*
 * Checks that a URL entered on the server screen reaches a relay. The URL is trimmed and fetched
 * once with a 15-second timeout. The answer is reduced to success or one of three user texts, and
 * any std::exception from the request becomes a result rather than a throw.
 */
#include "server/greeting.hpp"

#include <boost/system/system_error.hpp>

#include <cctype>
#include <exception>

namespace quorvel::server {

namespace asio = boost::asio;

asio::awaitable<GreetingResult> checkGreeting(net::HttpClient& http, std::string url) {
    auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!url.empty() && blank(url.back())) url.pop_back();
    std::size_t start = 0;
    while (start < url.size() && blank(url[start])) ++start;
    url.erase(0, start);

    net::HttpRequest request;
    request.method = "GET";
    request.url = std::move(url);
    request.headers = {{"Accept", "text/plain"}};
    request.timeout = std::chrono::seconds(15);
    net::HttpResponse response;
    try {
        response = co_await http.request(std::move(request));
    } catch (const std::exception&) {
        // Unreachable, refused, TLS refused, timed out, or not a URL at all.
        co_return GreetingResult{false, "Failed to connect to server"};
    }
    if (!response.ok()) co_return GreetingResult{false, "Server returned an error"};
    // A substring search, so the greeting may sit anywhere inside a longer body.
    if (response.body.find(kServerGreeting) == std::string::npos)
        co_return GreetingResult{false, "Not a valid Quorvel Server"};
    co_return GreetingResult{true, {}};
}

}  // namespace quorvel::server
