// Linking outside services to the account on the relay server: the GitHub
// sign-in parameters and disconnecting a service. A refusal the server means
// (400, 401, 403, 404, or an answer with `success: false`) ends the call at
// once with its text; only a failure that may pass (no answer, 408, 429, 5xx)
// is tried again, a few times, so a pressed button never spins for ever.
#pragma once

#include "net/http_client.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::server {

// The user-facing text of a failed call.
class ConnectError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ConnectEndpoint {
    net::HttpClient* http = nullptr;
    std::string serverUrl;
    std::string token;
    // Waits before each further attempt; the last failure is reported after them.
    std::vector<std::chrono::milliseconds> retryWaits{std::chrono::milliseconds(500), std::chrono::seconds(1),
                                                      std::chrono::seconds(2)};
};

// What one answer means for a call.
struct ConnectOutcome {
    enum Kind { Success, Refused, Transient } kind = Success;
    std::string error;  // for Refused and Transient
};

// GET /v1/connect/github/params: success carries a `url`.
ConnectOutcome githubParamsOutcome(unsigned status, const boost::json::value* body);
// DELETE /v1/connect/<service>: success is `success: true`. "github" has its own texts.
ConnectOutcome disconnectOutcome(const std::string& service, unsigned status, const boost::json::value* body);

// The address of the GitHub sign-in page. Throws ConnectError.
boost::asio::awaitable<std::string> githubOAuthUrl(ConnectEndpoint endpoint);
// Throws ConnectError.
boost::asio::awaitable<void> disconnectService(ConnectEndpoint endpoint, std::string service);

}  // namespace quorvel::server
