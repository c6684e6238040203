// The relay's voice conversation token: POST /v1/voice/token. Not retried: a
// start the user is waiting for fails at once with a dialog instead.
#pragma once

#include "net/http_client.hpp"
#include "voice/assistant.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace quorvel::voice {

struct TokenRequest {
    net::HttpClient* http = nullptr;
    std::string serverUrl;
    std::string bearer;     // the account's token
    std::string sessionId;  // the agent session the conversation is about
    std::string agentId;    // the configured voice agent
};

// A 400 is an answer without token (the conversation then starts with the
// configured agent id). Throws std::runtime_error "Agent ID not configured"
// without an agent id, "Voice token request failed: <status>" for any other
// refusal; network failures throw as the HTTP client does.
boost::asio::awaitable<TokenResponse> fetchVoiceToken(TokenRequest request);

}  // namespace quorvel::voice
