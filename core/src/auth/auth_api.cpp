/*
 * Makes the relay calls for sign-in and account linking. Each call is built with apiCall, sent
 * through server::callJson on endpoint.http, and its JSON answer is read with field. Signing in
 * proves the secret with a freshly signed challenge. A device being linked registers and then
 * polls the same request endpoint until its answer arrives as a Box envelope. Approving sends such
 * envelopes to a waiting device or terminal.
 */
#include "auth/auth_api.hpp"

#include "crypto/envelopes.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base64.hpp"
#include "server/api_call.hpp"
#include "server/api_url.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

namespace quorvel::auth {

namespace asio = boost::asio;
namespace json = boost::json;
using encoding::Base64Variant;
using encoding::encodeBase64;

namespace {

// Standard base64 with + and /, used for every body and query value here, unlike the base64url of
// links.
std::string base64(std::span<const std::uint8_t> bytes) { return encodeBase64(bytes, Base64Variant::Base64); }

server::ApiCall apiCall(const char* method, std::string url, std::optional<json::value> body, const char* what,
                        std::string token = {}) {
    server::ApiCall call;
    call.method = method;
    call.url = std::move(url);
    call.body = std::move(body);
    call.token = std::move(token);
    call.what = what;
    return call;
}

// Null both when v is not an object and when name is missing, so callers test presence and type in
// one condition.
const json::value* field(const json::value& v, std::string_view name) {
    return v.is_object() ? v.as_object().if_contains(name) : nullptr;
}

}  // namespace

// The signing pair grows from the secret, so one secret always yields the same public key. The
// 32-byte challenge is new on each call, and so is the signature.
AuthChallenge authChallenge(const crypto::Key& secret) {
    auto keys = crypto::signKeyPairFromSeed(secret);
    AuthChallenge out;
    out.challenge = crypto::randomBytes(32);
    out.signature = crypto::signDetached(out.challenge, keys.privateKey);
    out.publicKey = keys.publicKey;
    return out;
}

asio::awaitable<std::string> authGetToken(AuthEndpoint endpoint, crypto::Key secret) {
    auto challenge = authChallenge(secret);
    json::object body{{"challenge", base64(challenge.challenge)},
                      {"signature", base64(challenge.signature)},
                      {"publicKey", base64(challenge.publicKey)}};
    auto call = apiCall("POST", server::apiUrl(endpoint.serverUrl, {"v1", "auth"}), std::move(body), "get token");
    json::value answer = co_await server::callJson(*endpoint.http, std::move(call));
    // A missing, non-string or empty token throws ApiError with code 0; failures inside callJson
    // propagate unchanged.
    const json::value* token = field(answer, "token");
    if (!token || !token->is_string() || token->as_string().empty())
        throw server::ApiError("Failed to get token: the answer has no token", 0);
    co_return std::string(token->as_string());
}

crypto::BoxKeyPair generateAuthKeyPair() { return crypto::boxKeyPairFromSeed(crypto::randomKey()); }

asio::awaitable<bool> authQRStart(AuthEndpoint endpoint, crypto::BoxKeyPair keys) {
    // Any exception, from building the URL or from the call, becomes false; the answer body is not
    // read.
    try {
        auto call = apiCall("POST", server::apiUrl(endpoint.serverUrl, {"v1", "auth", "account", "request"}),
                            json::object{{"publicKey", base64(keys.publicKey)}}, "request account link");
        co_await server::callJson(*endpoint.http, std::move(call));
        co_return true;
    } catch (const std::exception&) {
        co_return false;
    }
}

asio::awaitable<void> LinkWaitCancellation::pause(std::chrono::milliseconds span) {
    // A cancel before the pause returns at once. A cancel during it cancels the timer, and ec
    // captures the error, so the pause ends instead of throwing.
    if (cancelled_) co_return;
    timer_.expires_after(span);
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::optional<LinkResult>> authQRWait(AuthEndpoint endpoint, crypto::BoxKeyPair keys,
                                                      std::function<void(int attempt)> onProgress,
                                                      LinkWaitCancellation& cancellation,
                                                      std::chrono::milliseconds interval) {
    // Each attempt repeats authQRStart's request. If the third answer is the authorized one,
    // onProgress sees 0 and 1, and then the result is returned.
    for (int attempt = 0;; ++attempt) {
        if (cancellation.cancelled()) co_return std::nullopt;
        json::value answer;
        try {
            auto call = apiCall("POST", server::apiUrl(endpoint.serverUrl, {"v1", "auth", "account", "request"}),
                                json::object{{"publicKey", base64(keys.publicKey)}}, "poll account link");
            answer = co_await server::callJson(*endpoint.http, std::move(call));
        } catch (const std::exception&) {
            co_return std::nullopt;
        }
        const json::value* state = field(answer, "state");
        // A missing state, or any value other than "authorized", counts as still waiting.
        if (state && state->is_string() && state->as_string() == "authorized") {
            const json::value* token = field(answer, "token");
            const json::value* response = field(answer, "response");
            if (!token || !token->is_string() || !response || !response->is_string()) co_return std::nullopt;
            std::optional<crypto::SecureBytes> opened;
            // Bad base64 and a decryptBox that throws both end the wait with nothing, as does an
            // envelope that does not open.
            try {
                auto envelope = encoding::decodeBase64(response->as_string(), Base64Variant::Base64);
                opened = crypto::decryptBox(envelope, keys.privateKey);
            } catch (const std::exception&) {
                co_return std::nullopt;
            }
            if (!opened) co_return std::nullopt;
            // Opened bytes that Key::fromBytes refuses also end the wait with nothing.
            auto secret = crypto::Key::fromBytes(*opened);
            if (!secret) co_return std::nullopt;
            co_return LinkResult{*secret, std::string(token->as_string())};
        }
        if (onProgress) onProgress(attempt);
        // When cancel cut this pause short, the next iteration sees cancelled() and returns before
        // sending another request.
        co_await cancellation.pause(interval);
    }
}

asio::awaitable<void> authAccountApprove(AuthEndpoint endpoint, std::string token,
                                         crypto::PublicKey devicePublicKey, encoding::Bytes response) {
    // Unlike the polling calls, this one carries the token; response is base64-encoded as given.
    auto call = apiCall("POST", server::apiUrl(endpoint.serverUrl, {"v1", "auth", "account", "response"}),
                        json::object{{"publicKey", base64(devicePublicKey)}, {"response", base64(response)}},
                        "approve account link", token);
    co_await server::callJson(*endpoint.http, std::move(call));
}

TerminalResponses terminalResponses(const crypto::Key& secret, const crypto::PublicKey& contentDataKey,
                                    const crypto::PublicKey& terminalPublicKey) {
    // Byte 0 stays 0x00 and bytes 1 to 32 take the content key, as the 33-byte array implies a
    // 32-byte PublicKey. Both envelopes are sealed for the terminal's key, and authApprove picks
    // which one to send.
    std::array<std::uint8_t, 33> v2{};
    v2[0] = 0x00;
    std::copy(contentDataKey.begin(), contentDataKey.end(), v2.begin() + 1);
    return {crypto::encryptBox(secret.bytes(), terminalPublicKey), crypto::encryptBox(v2, terminalPublicKey)};
}

asio::awaitable<void> authApprove(AuthEndpoint endpoint, std::string token,
                                  crypto::PublicKey terminalPublicKey, encoding::Bytes v1,
                                  encoding::Bytes v2) {
    // The status check carries no token and puts the terminal key in the query.
    auto check = apiCall("GET",
                         server::apiUrl(endpoint.serverUrl, {"v1", "auth", "request", "status"},
                                        {{"publicKey", base64(terminalPublicKey)}}),
                         std::nullopt, "check terminal request");
    json::value status = co_await server::callJson(*endpoint.http, std::move(check));
    const json::value* state = field(status, "status");
    if (!state || !state->is_string()) throw server::ApiError("Failed to check terminal request: no status", 0);
    if (state->as_string() == "not_found" || state->as_string() == "authorized") co_return;  // nothing to send
    // Any status other than the three known ones throws.
    if (state->as_string() != "pending") throw server::ApiError("Failed to check terminal request: unknown status", 0);
    const json::value* supportsV2 = field(status, "supportsV2");
    // Only a literal JSON true selects version 2. A missing or non-boolean supportsV2 sends v1,
    // the envelope that carries the account secret.
    bool v2Supported = supportsV2 && supportsV2->is_bool() && supportsV2->as_bool();
    auto answer = apiCall("POST", server::apiUrl(endpoint.serverUrl, {"v1", "auth", "response"}),
                          json::object{{"publicKey", base64(terminalPublicKey)}, {"response", base64(v2Supported ? v2 : v1)}},
                          "approve terminal", token);
    co_await server::callJson(*endpoint.http, std::move(answer));
}

}  // namespace quorvel::auth
