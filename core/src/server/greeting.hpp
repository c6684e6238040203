// The check the server screen runs before a custom URL is saved: the relay's
// root answers a text that contains the greeting.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace quorvel::server {

inline constexpr std::string_view kServerGreeting = "Welcome to Quorvel Server!";

struct GreetingResult {
    bool ok = false;
    // "Server returned an error", "Not a valid Quorvel Server" or "Failed to connect to server".
    std::string error;
};

// GET `url` itself with Accept: text/plain. Never throws for the server's sake.
boost::asio::awaitable<GreetingResult> checkGreeting(net::HttpClient& http, std::string url);

}  // namespace quorvel::server
