// The voice assistant: one realtime voice conversation at a time, bound to one
// agent session. It decides what the voice agent is told (the session's context
// when the conversation starts, new messages, permission requests, the end of a
// turn, focus changes), answers the voice agent's two tools, and runs the
// start/stop machine whose status the screens show.
//
// The conversation itself lives behind `VoiceTransport`: in the app a page
// hosts the voice service's client library and the core drives it over the
// bridge; tests use a fake. Everything else it needs comes through
// `VoiceEnvironment`, so none of it needs the service, the relay or a clock.
#pragma once

#include "store/store.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace quorvel::voice {

struct StartOptions {
    std::string sessionId;
    std::string initialContext;
    std::optional<std::string> token;    // a conversation token from the relay, or
    std::optional<std::string> agentId;  // the agent id to connect to without one
    std::optional<std::string> language;  // the service's language code; none: detect

    // What the page's adapter receives.
    boost::json::object toJson() const;
};

class VoiceTransport {
public:
    virtual ~VoiceTransport() = default;
    // Opens the microphone and connects; the outcome comes back as the
    // assistant's connected / disconnected / failed events.
    virtual void start(const StartOptions& options) = 0;
    virtual void end() = 0;
    // Something the user said: the voice agent answers it.
    virtual void sendTextMessage(const std::string& text) = 0;
    // Background context the voice agent keeps quiet about.
    virtual void sendContextualUpdate(const std::string& text) = 0;
};

struct TokenResponse {
    std::optional<std::string> token;
    std::optional<std::string> agentId;
};

struct VoiceEnvironment {
    std::function<store::Store*()> store;           // null while signed out
    std::function<std::string()> agentId;           // the configured voice agent; empty: voice is off
    std::function<bool()> experiments;              // the synced `experiments` setting
    std::function<std::optional<std::string>()> language;  // the synced `voiceAssistantLanguage`
    std::function<bool()> hasCredentials;
    // Throws on failure; a 400 from the relay is an answer without token.
    std::function<boost::asio::awaitable<TokenResponse>(std::string sessionId, std::string agentId)> fetchToken;
    // Queues a message for the session; returns at once.
    std::function<void(const std::string& sessionId, const std::string& text)> sendMessage;
    // Throws when the machine could not be told.
    std::function<boost::asio::awaitable<void>(std::string sessionId, std::string requestId, bool allow)>
        answerPermission;
    std::function<void(const std::string& line)> log;  // the developer log; may be empty
};

enum class StartOutcome {
    started,                // the transport was asked to connect
    busy,                   // a start is already under way, or a conversation runs
    inert,                  // no voice agent is configured, or no page hosts the transport
    authenticationFailed,   // no stored credentials
    unavailable,            // the token call or the start failed
};
std::string_view toString(StartOutcome outcome);

class VoiceAssistant {
public:
    explicit VoiceAssistant(VoiceEnvironment env);

    // The conversation's host; null when none (a page that hosted it went away).
    void setTransport(VoiceTransport* transport);
    VoiceTransport* transport() const { return transport_; }

    bool isStarted() const { return started_; }
    const std::optional<std::string>& currentSessionId() const { return current_; }
    bool configured() const { return !env_.agentId().empty(); }
    // A start is under way or a conversation is connecting or connected.
    bool busy() const;

    // --- the microphone button and the status bar ---
    // Resets what this conversation was told and returns the opening context of `sessionId`.
    std::string onVoiceStarted(const std::string& sessionId);
    // The page has already checked the microphone.
    boost::asio::awaitable<StartOutcome> startRealtimeSession(std::string sessionId, std::string context);
    // Ends the conversation; never throws.
    void stopRealtimeSession();
    void onVoiceStopped();

    // --- the transport's events ---
    void onConnected();
    void onDisconnected();
    void onError();
    // The microphone could not be opened or the service refused the start.
    void onStartFailed();
    void onModeChange(std::string_view mode);

    // --- hooks of the sync engine and the session screen ---
    void onSessionFocus(const std::string& sessionId);
    void onPermissionRequested(const std::string& sessionId);
    void onMessages(const std::string& sessionId, const std::vector<store::MessagePtr>& changed);
    void onReady(const std::string& sessionId);
    void onSessionOnline(const std::string& sessionId);
    void onSessionOffline(const std::string& sessionId);

    // --- the voice agent's client tools ---
    // The tool's answer text; an unknown tool is an error text too.
    boost::asio::awaitable<std::string> callTool(std::string name, boost::json::value parameters);
    std::string messageClaudeCode(const boost::json::value& parameters);
    boost::asio::awaitable<std::string> processPermissionRequest(boost::json::value parameters);

private:
    bool active() const { return transport_ && started_; }
    void sendContext(const std::string& text);
    void sendMessage(const std::string& text);
    // Sends the full context of `sessionId` once per conversation.
    void ensureContext(const std::string& sessionId);
    std::string fullContext(const std::string& sessionId) const;
    // Pending requests of the voice conversation's session not announced yet.
    void announceRequests(const std::string& sessionId);
    void clearConversation();
    void setStatus(store::RealtimeStatus status);
    void setMode(store::RealtimeMode mode, bool immediate);
    void log(const std::string& line) const;

    VoiceEnvironment env_;
    VoiceTransport* transport_ = nullptr;
    bool started_ = false;
    bool starting_ = false;
    std::optional<std::string> current_;
    std::set<std::string, std::less<>> contextSent_;
    std::optional<std::string> lastFocused_;
    // (session id, request id) already told in this conversation.
    std::set<std::pair<std::string, std::string>> announced_;
};

}  // namespace quorvel::voice
