/*
 * Requests a voice conversation token from the relay as a coroutine. It checks the agent id, posts
 * the session and agent ids with the account's bearer token, and reads the token and agent id out
 * of the JSON answer.
 */
#include "voice/token.hpp"

#include "encoding/json_fields.hpp"
#include "server/api_call.hpp"
#include "server/api_url.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace quorvel::voice {

namespace json = boost::json;

boost::asio::awaitable<TokenResponse> fetchVoiceToken(TokenRequest request) {
    // Checked before the call is built, so a missing agent id never reaches the network.
    if (request.agentId.empty()) throw std::runtime_error("Agent ID not configured");
    server::ApiCall call;
    call.method = "POST";
    call.url = server::apiUrl(request.serverUrl, {"v1", "voice", "token"});
    call.body = json::object{{"sessionId", request.sessionId}, {"agentId", request.agentId}};
    call.token = request.bearer;
    call.what = "fetch voice token";
    json::value answer;
    try {
        answer = co_await server::callJson(*request.http, std::move(call));
    } catch (const server::ApiError& e) {
        if (e.status() == 400) co_return TokenResponse{};
        // A status of 0 is reported as an answer that is not JSON; any other status is written as
        // its number.
        throw std::runtime_error("Voice token request failed: " +
                                 (e.status() ? std::to_string(e.status()) : std::string("the answer is not JSON")));
    }
    const auto* o = answer.if_object();
    TokenResponse response;
    response.token = encoding::stringField(o, "token");
    // An empty token string is treated the same as no token.
    if (response.token && response.token->empty()) response.token.reset();
    response.agentId = encoding::stringField(o, "agentId");
    co_return response;
}

}  // namespace quorvel::voice
