/*
 * Runs the account-linking calls to the relay. Each public call builds its URL, then callWithRetry
 * sends it with the bearer token and parses the body when it is JSON. It hands the status and body
 * to an interpret function that classifies the answer as Success, Refused or Transient. Refused
 * throws ConnectError at once; Transient waits the next entry of retryWaits and sends again until
 * the waits run out.
 */
#include "server/connect_api.hpp"

#include "async/backoff.hpp"
#include "log/dev_log.hpp"
#include "server/api_url.hpp"

#include <boost/json.hpp>

namespace quorvel::server {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// 408 and 429 ask the client to come back later and 5xx are server-side, so these may pass; every
// other failing status counts as a refusal.
bool transientStatus(unsigned status) { return status == 408 || status == 429 || status >= 500; }

// The answer's `error` text when it has one.
std::optional<std::string> bodyError(const json::value* body) {
    // A missing body, a non-object body or a missing or empty `error` yields nothing, so callers
    // fall back to their own default text.
    if (!body || !body->is_object()) return std::nullopt;
    const auto* error = body->as_object().if_contains("error");
    if (!error || !error->is_string() || error->as_string().empty()) return std::nullopt;
    return std::string(error->as_string());
}

ConnectOutcome refused(std::string text) { return {ConnectOutcome::Refused, std::move(text)}; }

ConnectOutcome statusFailure(unsigned status, const std::string& prefix) {
    std::string text = prefix + std::to_string(status);
    // Example: 503 with the prefix "Failed to disconnect GitHub: " gives Transient "Failed to
    // disconnect GitHub: 503"; 403 gives a Refused outcome with the same text shape.
    return transientStatus(status) ? ConnectOutcome{ConnectOutcome::Transient, std::move(text)} : refused(std::move(text));
}

// One call, tried again only while its failure may pass.
template <class Interpret>
asio::awaitable<json::value> callWithRetry(ConnectEndpoint endpoint, std::string method, std::string url,
                                           std::string what, Interpret interpret) {
    for (std::size_t attempt = 0;; ++attempt) {
        ConnectOutcome outcome;
        std::optional<json::value> body;
        try {
            net::HttpRequest request;
            request.method = method;
            request.url = url;
            request.headers.emplace_back("Accept", "application/json");
            request.headers.emplace_back("Authorization", "Bearer " + endpoint.token);
            net::HttpResponse response = co_await endpoint.http->request(std::move(request));
            boost::system::error_code ec;
            json::value parsed = json::parse(response.body, ec);
            // A body that is not JSON is left empty rather than thrown, so the interpreter still
            // decides from the status and sees a null body.
            if (!ec) body = std::move(parsed);
            outcome = interpret(response.status, body ? &*body : nullptr);
        } catch (const boost::system::system_error& e) {
            // Cancellation propagates unchanged; any other transport error counts as Transient
            // with the error's message.
            if (e.code() == asio::error::operation_aborted) throw;
            outcome = {ConnectOutcome::Transient, "Failed to " + what + ": " + e.code().message()};
        }
        if (outcome.kind == ConnectOutcome::Success) co_return body ? std::move(*body) : json::value(nullptr);
        log::devLog().append("connect: " + what + " failed: " + outcome.error);
        // With the default three waits, attempts 0–2 wait 0.5 s, 1 s and 2 s and retry, and
        // attempt 3 throws, so a transient failure is sent four times in all. With an empty
        // retryWaits the first failure throws.
        if (outcome.kind == ConnectOutcome::Refused || attempt >= endpoint.retryWaits.size())
            throw ConnectError(outcome.error);
        co_await async::delay(endpoint.retryWaits[attempt]);
    }
}

}  // namespace

ConnectOutcome githubParamsOutcome(unsigned status, const json::value* body) {
    // A 400 is checked before the general status test and uses the server's error text when it
    // gives one.
    if (status == 400) return refused(bodyError(body).value_or("GitHub OAuth not configured"));
    if (status < 200 || status >= 300) return statusFailure(status, "Failed to get GitHub OAuth params: ");
    // Even a 2xx answer is refused without a non-empty string `url`, which keeps
    // `answer.at("url").as_string()` in githubOAuthUrl from failing.
    const auto* url = body && body->is_object() ? body->as_object().if_contains("url") : nullptr;
    if (!url || !url->is_string() || url->as_string().empty())
        return refused("Failed to get GitHub OAuth params: the answer has no address");
    return {};
}

ConnectOutcome disconnectOutcome(const std::string& service, unsigned status, const json::value* body) {
    const bool github = service == "github";
    const std::string name = github ? "GitHub" : service;
    // "github" is shown as "GitHub"; any other service name appears in the texts exactly as given.
    if (status == 404) return refused(bodyError(body).value_or(name + " account not connected"));
    if (status < 200 || status >= 300) return statusFailure(status, "Failed to disconnect " + name + ": ");
    const auto* success = body && body->is_object() ? body->as_object().if_contains("success") : nullptr;
    if (!success || !success->is_bool() || !success->as_bool())
        return refused("Failed to disconnect " + name + " account");
    return {};
}

asio::awaitable<std::string> githubOAuthUrl(ConnectEndpoint endpoint) {
    std::string url = apiUrl(endpoint.serverUrl, {"v1", "connect", "github", "params"});
    json::value answer = co_await callWithRetry(std::move(endpoint), "GET", std::move(url), "get GitHub OAuth params",
                                                githubParamsOutcome);
    co_return std::string(answer.at("url").as_string());
}

asio::awaitable<void> disconnectService(ConnectEndpoint endpoint, std::string service) {
    // The empty name is rejected here as a ConnectError; otherwise apiUrl would throw
    // std::invalid_argument for the empty segment.
    if (service.empty()) throw ConnectError("Failed to disconnect: no service named");
    std::string url = apiUrl(endpoint.serverUrl, {"v1", "connect", service});
    // The lambda holds its own copy of the service name for building texts on every attempt.
    auto interpret = [service](unsigned status, const json::value* body) {
        return disconnectOutcome(service, status, body);
    };
    co_await callWithRetry(std::move(endpoint), "DELETE", std::move(url), "disconnect " + service,
                           std::move(interpret));
}

}  // namespace quorvel::server
