/*
 * Runs the start/stop state of one voice conversation and decides what the voice agent is told
 * about agent sessions. startRealtimeSession checks busy() and the configuration, may fetch a
 * conversation token, marks the conversation started and asks the transport to connect. The
 * transport's connected, disconnected, error and start-failed events then set the store's realtime
 * status and mode. While a transport exists and started_ is set, the session hooks send text
 * through it, first sending a session's full context once per conversation via contextSent_.
 * announceRequests records each permission request it tells about in announced_, and
 * processPermissionRequest answers only those.
 */
#include "voice/assistant.hpp"

#include "encoding/json_fields.hpp"
#include "voice/languages.hpp"
#include "voice/texts.hpp"

namespace quorvel::voice {

namespace json = boost::json;
namespace asio = boost::asio;
using store::RealtimeMode;
using store::RealtimeStatus;

// sessionId and initialContext are always present, while token and agentId appear only when set.
// language is always present, and null means the service should detect it.
json::object StartOptions::toJson() const {
    json::object o{{"sessionId", sessionId}, {"initialContext", initialContext}};
    if (token) o["conversationToken"] = *token;
    if (agentId) o["agentId"] = *agentId;
    o["language"] = language ? json::value(*language) : json::value(nullptr);
    return o;
}

std::string_view toString(StartOutcome outcome) {
    switch (outcome) {
        case StartOutcome::started: return "started";
        case StartOutcome::busy: return "busy";
        case StartOutcome::inert: return "inert";
        case StartOutcome::authenticationFailed: return "authenticationFailed";
        case StartOutcome::unavailable: return "unavailable";
    }
    // Reached only by a value outside the enum's named cases.
    return "unavailable";
}

namespace {

// A null session, or an agentState that is absent or not an object, hands objectField a null
// object.
const json::object* agentStateField(const store::Session* s, std::string_view name) {
    const auto* state = s && s->agentState ? s->agentState->if_object() : nullptr;
    return encoding::objectField(state, name);
}

}  // namespace

VoiceAssistant::VoiceAssistant(VoiceEnvironment env) : env_(std::move(env)) {}

// Only a switch from some transport to null counts as lost. Swapping one transport for another
// keeps the conversation state.
void VoiceAssistant::setTransport(VoiceTransport* transport) {
    if (transport_ == transport) return;
    const bool lost = transport_ && !transport;
    transport_ = transport;
    // The page that held the conversation is gone, and the conversation with it.
    if (lost && (started_ || starting_)) onDisconnected();
}

void VoiceAssistant::log(const std::string& line) const {
    if (env_.log) env_.log("voice: " + line);
}

void VoiceAssistant::setStatus(RealtimeStatus status) {
    if (auto* s = env_.store()) s->setRealtimeStatus(status);
}

// With immediate set, the store's mode debounce is cleared before the mode is set. The transport's
// own mode changes pass false.
void VoiceAssistant::setMode(RealtimeMode mode, bool immediate) {
    auto* s = env_.store();
    if (!s) return;
    if (immediate) s->clearRealtimeModeDebounce();
    s->setRealtimeMode(mode, immediate);
}

// Leaves contextSent_, announced_ and lastFocused_ alone; onVoiceStarted and onVoiceStopped reset
// those.
void VoiceAssistant::clearConversation() {
    started_ = false;
    current_.reset();
}

std::string VoiceAssistant::fullContext(const std::string& sessionId) const {
    const auto* st = env_.store();
    const auto* session = st ? st->session(sessionId) : nullptr;
    const auto* conversation = st ? st->sessionMessages(sessionId) : nullptr;
    // Only the newest messages reach the text; the conversation itself may be long.
    std::vector<store::MessagePtr> newest;
    if (conversation) {
        const auto& all = conversation->messages();
        // A maxHistoryMessages of 0 means no limit. Otherwise only the first min(size, limit)
        // messages are kept: limit 50 with 120 messages keeps elements 0 to 49.
        const std::size_t limit = VoiceConfig::maxHistoryMessages ? VoiceConfig::maxHistoryMessages : all.size();
        newest.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), limit)));
    }
    return fullContextText(sessionId, session && session->metadata ? &*session->metadata : nullptr, newest);
}

// Clears the per-conversation memory so that requests are announced again and context is resent.
// The session is then marked as sent because its context travels in the returned opening text,
// which stops ensureContext from sending it a second time.
std::string VoiceAssistant::onVoiceStarted(const std::string& sessionId) {
    contextSent_.clear();
    announced_.clear();
    lastFocused_.reset();
    auto text = activeSessionText(fullContext(sessionId));
    contextSent_.insert(sessionId);
    return text;
}

void VoiceAssistant::onVoiceStopped() { contextSent_.clear(); }

// starting_ covers the token fetch, before the store shows any status. Without a store, only
// starting_ counts.
bool VoiceAssistant::busy() const {
    const auto* st = env_.store();
    return starting_ || (st && (st->realtimeStatus() == RealtimeStatus::connecting ||
                                st->realtimeStatus() == RealtimeStatus::connected));
}

// The busy, inert and authenticationFailed outcomes return before any state changes.
asio::awaitable<StartOutcome> VoiceAssistant::startRealtimeSession(std::string sessionId, std::string context) {
    if (busy()) co_return StartOutcome::busy;
    const std::string agentId = env_.agentId();
    // Signed out there are no sessions to talk about.
    if (!transport_ || agentId.empty() || !env_.store()) co_return StartOutcome::inert;

    StartOptions options{sessionId, std::move(context), std::nullopt, agentId, std::nullopt};
    if (env_.experiments()) {
        if (!env_.hasCredentials()) co_return StartOutcome::authenticationFailed;
        // Held across the co_await so that a second start during the fetch reports busy.
        starting_ = true;
        std::optional<TokenResponse> response;
        try {
            response = co_await env_.fetchToken(sessionId, agentId);
        } catch (const std::exception& e) {
            log(std::string("token request failed: ") + e.what());
        }
        starting_ = false;
        if (!response) {
            clearConversation();
            co_return StartOutcome::unavailable;
        }
        // An answer without a token keeps the configured agentId, so the conversation connects by
        // agent id. With a token, the answer's agentId replaces the configured one.
        if (response->token) {
            options.token = response->token;
            options.agentId = response->agentId;
        }
        if (!transport_) co_return StartOutcome::inert;  // its page went away meanwhile
    }
    // started_ is set before start() so that the later connected event is accepted. If a stop
    // clears it first, onConnected ends the late connection.
    current_ = sessionId;
    started_ = true;

    setStatus(RealtimeStatus::connecting);
    // A preference with no service code leaves language unset, which toJson sends as null.
    if (auto code = serviceCodeFromPreference(env_.language())) options.language = std::string(*code);
    if (!options.token && !options.agentId) {
        log("neither token nor agentId provided");
        setStatus(RealtimeStatus::error);
        clearConversation();
        co_return StartOutcome::unavailable;
    }
    try {
        transport_->start(options);
    } catch (const std::exception& e) {
        log(std::string("start failed: ") + e.what());
        setStatus(RealtimeStatus::error);
        clearConversation();
        co_return StartOutcome::unavailable;
    }
    log("starting for session " + sessionId + (options.token ? " with a conversation token" : " with the agent id"));
    co_return StartOutcome::started;
}

// A failing end() is only logged. Status, mode and conversation are reset either way.
void VoiceAssistant::stopRealtimeSession() {
    if (transport_) {
        try {
            transport_->end();
        } catch (const std::exception& e) {
            log(std::string("end failed: ") + e.what());
        }
    }
    setStatus(RealtimeStatus::disconnected);
    setMode(RealtimeMode::idle, true);
    clearConversation();
}

void VoiceAssistant::onConnected() {
    if (!started_) {
        // Stopped while it was connecting: the late connection is not wanted.
        if (transport_) transport_->end();
        return;
    }
    setStatus(RealtimeStatus::connected);
    setMode(RealtimeMode::idle, false);
    // Requests that were waiting before the conversation began can be answered too.
    if (current_) announceRequests(*current_);
}

void VoiceAssistant::onDisconnected() {
    setStatus(RealtimeStatus::disconnected);
    setMode(RealtimeMode::idle, true);
    clearConversation();
}

// An error ends the conversation exactly like a disconnect.
void VoiceAssistant::onError() { onDisconnected(); }

// Differs from onDisconnected only in leaving the status at error.
void VoiceAssistant::onStartFailed() {
    setStatus(RealtimeStatus::error);
    setMode(RealtimeMode::idle, true);
    clearConversation();
}

// Any mode text other than "speaking" counts as idle.
void VoiceAssistant::onModeChange(std::string_view mode) {
    setMode(mode == "speaking" ? RealtimeMode::speaking : RealtimeMode::idle, false);
}

// Needs both a transport and a started conversation; empty text is dropped.
void VoiceAssistant::sendContext(const std::string& text) {
    if (active() && !text.empty()) transport_->sendContextualUpdate(text);
}

void VoiceAssistant::sendMessage(const std::string& text) {
    if (active() && !text.empty()) transport_->sendTextMessage(text);
}

// insert reports true only the first time in this conversation, so the full context goes out once
// per session until onVoiceStarted or onVoiceStopped clears the set.
void VoiceAssistant::ensureContext(const std::string& sessionId) {
    if (contextSent_.insert(sessionId).second) sendContext(fullContext(sessionId));
}

// Refocusing the same session sends nothing. The session's context is sent before the focus text.
void VoiceAssistant::onSessionFocus(const std::string& sessionId) {
    if (!active() || VoiceConfig::disableSessionFocus || lastFocused_ == sessionId) return;
    lastFocused_ = sessionId;
    log("focus " + sessionId);
    ensureContext(sessionId);
    sendContext(focusText(sessionId));
}

// Skips completed requests and any pair already in announced_. The pair is recorded before
// sending, so a request is told at most once per conversation. Requests of the conversation's own
// session go out as messages the agent answers, while other sessions' requests go only as context.
void VoiceAssistant::announceRequests(const std::string& sessionId) {
    const auto* st = env_.store();
    const auto* session = st ? st->session(sessionId) : nullptr;
    const auto* requests = agentStateField(session, "requests");
    if (!requests) return;
    const auto* completed = agentStateField(session, "completedRequests");
    const bool own = current_ == sessionId;
    for (const auto& [id, request] : *requests) {
        if (completed && completed->contains(id)) continue;
        if (!announced_.emplace(sessionId, std::string(id)).second) continue;
        const auto* r = request.if_object();
        // A missing tool name becomes an empty string, and missing arguments are sent as JSON
        // null.
        const std::string tool = encoding::stringField(r, "tool").value_or("");
        log(std::string("permission request ") + std::string(id) + " of session " + sessionId);
        ensureContext(sessionId);
        if (own) {
            const auto* args = encoding::field(r, "arguments");
            sendMessage(permissionRequestText(sessionId, id, tool, args ? *args : json::value(nullptr)));
        } else {
            // Only the voice conversation's own session takes answers by voice.
            sendContext(otherSessionPermissionText(sessionId, tool));
        }
    }
}

void VoiceAssistant::onPermissionRequested(const std::string& sessionId) {
    if (!active() || VoiceConfig::disablePermissionRequests) return;
    announceRequests(sessionId);
}

void VoiceAssistant::onMessages(const std::string& sessionId, const std::vector<store::MessagePtr>& changed) {
    if (!active() || VoiceConfig::disableMessages) return;
    // No text from newMessagesText means there is nothing to tell, and nothing is sent.
    auto text = newMessagesText(sessionId, changed);
    if (!text) return;
    log("messages of session " + sessionId);
    ensureContext(sessionId);
    sendContext(*text);
}

void VoiceAssistant::onReady(const std::string& sessionId) {
    if (!active() || VoiceConfig::disableReadyEvents) return;
    log("ready in session " + sessionId);
    ensureContext(sessionId);
    // Sent as a message rather than context, so the voice agent answers it.
    sendMessage(readyText(sessionId));
}

void VoiceAssistant::onSessionOnline(const std::string& sessionId) {
    if (!active() || VoiceConfig::disableSessionStatus) return;
    ensureContext(sessionId);
    sendContext(onlineText(sessionId));
}

void VoiceAssistant::onSessionOffline(const std::string& sessionId) {
    if (!active() || VoiceConfig::disableSessionStatus) return;
    ensureContext(sessionId);
    sendContext(offlineText(sessionId));
}

// Validates the tool's parameters, then queues the message for the conversation's own session and
// reports success without waiting for delivery.
std::string VoiceAssistant::messageClaudeCode(const json::value& parameters) {
    const auto message = encoding::stringField(parameters.if_object(), "message");
    if (!message || message->empty()) return std::string(tool_results::invalidMessage);
    if (!current_) return std::string(tool_results::noActiveSession);
    log("tool messageClaudeCode for session " + *current_);
    env_.sendMessage(*current_, *message);
    return std::string(tool_results::sent);
}

asio::awaitable<std::string> VoiceAssistant::processPermissionRequest(json::value parameters) {
    const auto decision = encoding::stringField(parameters.if_object(), "decision");
    // The decision must be exactly "allow" or "deny".
    if (!decision || (*decision != "allow" && *decision != "deny"))
        co_return std::string(tool_results::invalidDecision);
    if (!current_) co_return std::string(tool_results::noActiveSession);
    // Copied because current_ can be reset by clearConversation while the answer below is awaited.
    const std::string sessionId = *current_;
    const auto* st = env_.store();
    const auto* session = st ? st->session(sessionId) : nullptr;
    const auto* requests = agentStateField(session, "requests");
    const auto* completed = agentStateField(session, "completedRequests");
    std::optional<std::string> requestId;
    if (requests) {
        // Takes the first request, in the object's order, that is neither completed nor
        // unannounced. Only the conversation's own session is searched.
        for (const auto& [id, request] : *requests) {
            if (completed && completed->contains(id)) continue;
            // Never a request the voice agent was not told about.
            if (!announced_.count({sessionId, std::string(id)})) continue;
            requestId = std::string(id);
            break;
        }
    }
    if (!requestId) co_return std::string(tool_results::noActiveRequest);
    log("tool processPermissionRequest: " + *decision + " " + *requestId + " of session " + sessionId);
    // A failure is reported to the voice agent as failure text, never as an exception.
    bool failed = false;
    try {
        co_await env_.answerPermission(sessionId, *requestId, *decision == "allow");
    } catch (const std::exception& e) {
        log(std::string("answering the request failed: ") + e.what());
        failed = true;
    }
    if (failed) co_return tool_results::failed(*decision);
    co_return std::string(tool_results::done);
}

// Names must match exactly. An unknown tool gives an error text, and nothing is thrown.
asio::awaitable<std::string> VoiceAssistant::callTool(std::string name, json::value parameters) {
    if (name == "messageClaudeCode") co_return messageClaudeCode(parameters);
    if (name == "processPermissionRequest") co_return co_await processPermissionRequest(std::move(parameters));
    co_return "error (unknown tool " + name + ")";
}

}  // namespace quorvel::voice
