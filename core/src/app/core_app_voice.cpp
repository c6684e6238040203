// Bridge methods of the voice assistant and its configuration. The assistant's
// logic is `voice::VoiceAssistant`; this file gives it the store, the settings,
// the relay and the sync engine, and the page that hosts the conversation.
#include "app/core_app.hpp"
#include "app/voice_host.hpp"

#include "app/call_params.hpp"
#include "encoding/text_lines.hpp"
#include "log/dev_log.hpp"
#include "ops/remote_ops.hpp"
#include "server/server_config.hpp"
#include "voice/token.hpp"
#include "voice/voice_agent_id.hpp"

#include <boost/json.hpp>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

// Both voice settings are kept under the instance name of the server configuration.
constexpr std::string_view kConfigInstance = "server-config";
constexpr std::string_view kAgentIdKey = "voice-agent-id";
constexpr std::string_view kTransportKey = "voice-transport";

// An empty stored id falls back to the build's id; if that is empty too, the result is empty.
std::string effectiveAgentId(const VoiceSettings& s) {
    return s.agentId.empty() ? std::string(voice::kBuildVoiceAgentId) : s.agentId;
}

// "enabled" follows the effective id, while "agentId" reports the stored override as is, so an
// empty "agentId" means the build's id is in use.
json::object configJson(const VoiceSettings& s) {
    const auto agent = effectiveAgentId(s);
    return json::object{{"enabled", !agent.empty()},
                        {"agentId", s.agentId},
                        {"buildAgentId", voice::kBuildVoiceAgentId},
                        {"transport", s.transport}};
}

// Only a JSON `true` counts; a missing, non-boolean or false value reads as false.
bool truthy(const json::value* v) { return v && v->is_bool() && v->get_bool(); }

}  // namespace

voice::VoiceAssistant& CoreApp::voiceAssistant() { return voice_->assistant; }

// Loads once: later calls return at once. The app state is started before its store is read, and
// only the exact stored value "fake" changes the default transport.
asio::awaitable<void> CoreApp::loadVoiceSettings() {
    if (voice_->settings) co_return;
    co_await state_.start();
    auto& kv = state_.persistence().store();
    VoiceSettings s;
    s.agentId = kv.get(kConfigInstance, kAgentIdKey).value_or("");
    if (kv.get(kConfigInstance, kTransportKey) == std::optional<std::string>("fake")) s.transport = "fake";
    voice_->settings = std::move(s);
}

// Each callback reads app state when called, not when created; for example `agentId` gives an
// empty string until the settings have been loaded.
void CoreApp::createVoice() {
    voice::VoiceEnvironment env;
    env.store = [this] { return store_.get(); };
    env.agentId = [this] { return voice_->settings ? effectiveAgentId(*voice_->settings) : std::string(); };
    env.experiments = [this] { return truthy(state_.settings().if_contains("experiments")); };
    env.language = [this]() -> std::optional<std::string> {
        const auto* v = state_.settings().if_contains("voiceAssistantLanguage");
        if (v && v->is_string()) return std::string(v->get_string());
        return std::nullopt;
    };
    env.hasCredentials = [this] { return state_.currentCredentials().has_value(); };
    // With no current credentials the bearer is empty.
    env.fetchToken = [this](std::string sessionId, std::string agentId) -> asio::awaitable<voice::TokenResponse> {
        voice::TokenRequest request;
        request.http = http_.get();
        request.serverUrl = serverUrl_ ? serverUrl_() : server::getServerUrl(state_.persistence());
        request.bearer = state_.currentCredentials() ? state_.currentCredentials()->token : std::string();
        request.sessionId = std::move(sessionId);
        request.agentId = std::move(agentId);
        co_return co_await voice::fetchVoiceToken(std::move(request));
    };
    // A message is dropped when there is no sync engine or it has stopped.
    env.sendMessage = [this](const std::string& sessionId, const std::string& text) {
        if (engine_ && !engine_->stopped()) engine_->sendMessage(sessionId, text);
    };
    // The allow or deny answer goes to the relay over the app's socket.
    env.answerPermission = [this](std::string sessionId, std::string requestId, bool allow) -> asio::awaitable<void> {
        if (allow) {
            co_await ops::sessionAllow(*socket_, std::move(sessionId), std::move(requestId));
        } else {
            co_await ops::sessionDeny(*socket_, std::move(sessionId), std::move(requestId));
        }
    };
    env.log = [](const std::string& line) { log::devLog().append(line); };
    voice_ = std::make_unique<VoiceHost>(bridge_, std::move(env));
}

// Forwards sync events to the assistant by session id; the extra event arguments are not passed
// on.
void CoreApp::hookVoice(sync::SyncHooks& hooks) {
    hooks.onMessages = [this](const std::string& id, const std::vector<store::MessagePtr>& changed) {
        voice_->assistant.onMessages(id, changed);
    };
    hooks.onReady = [this](const std::string& id) { voice_->assistant.onReady(id); };
    hooks.onSessionOnline = [this](const std::string& id, const json::value&) { voice_->assistant.onSessionOnline(id); };
    hooks.onSessionOffline = [this](const std::string& id, const json::value&) { voice_->assistant.onSessionOffline(id); };
    hooks.onSessionFocus = [this](const std::string& id, const json::value&) { voice_->assistant.onSessionFocus(id); };
    hooks.onPermissionRequested = [this](const std::string& id, const std::string&, const std::string&,
                                         const json::value&) { voice_->assistant.onPermissionRequested(id); };
}

// `createVoice` must run first, because the disconnect hook and every handler dereference
// `voice_`.
void CoreApp::registerVoiceMethods() {
    createVoice();
    // Only the hosting page's disconnect detaches the transport; a host of 0 means no page hosts
    // it.
    bridge_.onDisconnect([this](bridge::ClientId client) {
        if (client != voice_->transport.host) return;
        voice_->transport.host = 0;
        voice_->assistant.setTransport(nullptr);
    });

    // Settings are loaded on demand before the answer is built.
    bridge_.on("voice.config", [this](Call&) -> asio::awaitable<json::value> {
        co_await loadVoiceSettings();
        co_return configJson(*voice_->settings);
    });

    // A non-string "agentId" counts as empty. The id is trimmed, and an empty result removes the
    // stored key so the build's id applies again. "transport" must be a JSON string, since
    // `as_string` accepts nothing else. Every page is told of the new configuration.
    bridge_.on("voice.setConfig", [this](Call& call) -> asio::awaitable<json::value> {
        co_await loadVoiceSettings();
        auto& s = *voice_->settings;
        auto& kv = state_.persistence().store();
        const auto& params = call.params.as_object();
        if (const auto* agent = params.if_contains("agentId")) {
            const std::string raw = agent->is_string() ? std::string(agent->get_string()) : std::string();
            s.agentId = std::string(encoding::trim(raw));
            if (s.agentId.empty()) kv.remove(kConfigInstance, kAgentIdKey);
            else kv.set(kConfigInstance, kAgentIdKey, s.agentId);
        }
        if (const auto* transport = params.if_contains("transport")) {
            s.transport = std::string(transport->as_string());
            kv.set(kConfigInstance, kTransportKey, s.transport);
        }
        auto config = configJson(s);
        bridge_.publish("voice.configChanged", config);
        co_return config;
    });

    bridge_.on("voice.start", [this](Call& call) -> asio::awaitable<json::value> {
        auto sessionId = stringParam(call, "sessionId");
        co_await loadVoiceSettings();
        auto& assistant = voice_->assistant;
        auto& transport = voice_->transport;
        // Another page takes over hosting only when no page hosts or the hosting page's
        // conversation is neither started nor busy; the transport is detached and then attached
        // for the new host.
        if (transport.host != call.client) {
            // One conversation at a time: another page's running one is not taken over.
            if (transport.host && (assistant.isStarted() || assistant.busy())) co_return json::object{{"outcome", "busy"}};
            transport.host = call.client;
            assistant.setTransport(nullptr);
            assistant.setTransport(&transport);
        }
        // A press during a start must not reset what the running conversation was told.
        if (assistant.busy()) co_return json::object{{"outcome", "busy"}};
        // The transport kind is read at each start, so a changed setting applies on the next
        // start.
        transport.kind = voice_->settings->transport;
        // The context from `onVoiceStarted` is passed into the realtime start, whose outcome is
        // answered as its string name.
        auto context = assistant.onVoiceStarted(sessionId);
        auto outcome = co_await assistant.startRealtimeSession(sessionId, std::move(context));
        co_return json::object{{"outcome", voice::toString(outcome)}};
    });

    // Any page may stop the conversation, not only its host.
    bridge_.on("voice.stop", [this](Call&) -> asio::awaitable<json::value> {
        voice_->assistant.stopRealtimeSession();
        voice_->assistant.onVoiceStopped();
        co_return json::object{};
    });

    // Reports from pages other than the host are ignored with an empty answer, as are unknown
    // events; a "mode" event without a mode counts as "idle".
    bridge_.on("voice.report", [this](Call& call) -> asio::awaitable<json::value> {
        if (call.client != voice_->transport.host) co_return json::object{};
        auto event = stringParam(call, "event");
        auto& assistant = voice_->assistant;
        if (event == "connected") assistant.onConnected();
        else if (event == "disconnected") assistant.onDisconnected();
        else if (event == "error") assistant.onError();
        else if (event == "startFailed") assistant.onStartFailed();
        else if (event == "mode") assistant.onModeChange(optionalStringParam(call, "mode").value_or("idle"));
        co_return json::object{};
    });

    // Tool calls from any page but the host are rejected; missing "parameters" reach the tool as
    // JSON null.
    bridge_.on("voice.tool", [this](Call& call) -> asio::awaitable<json::value> {
        if (call.client != voice_->transport.host) throw BridgeError("Not the page of the voice conversation");
        auto name = stringParam(call, "name");
        const auto* parameters = call.params.as_object().if_contains("parameters");
        auto result = co_await voice_->assistant.callTool(name, parameters ? *parameters : json::value(nullptr));
        co_return json::object{{"result", std::move(result)}};
    });
}

}  // namespace quorvel::app
