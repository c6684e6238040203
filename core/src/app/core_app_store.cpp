// The store on the bridge: its snapshot rides on `hello`, its changes go out as
// `store.changed` once per turn of the loop, and a session's messages go to the
// pages that subscribe to them. The store itself is the signed-in account's and
// is replaced on sign-in and dropped on sign-out; the publication stays.
#include "app/core_app.hpp"

#include "agents/catalogue.hpp"
#include "app/call_params.hpp"

#include <boost/json.hpp>

#include <algorithm>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

// Declared non-empty, so the bridge has refused an empty id already.
std::string sessionIdParam(const Call& call) { return stringParam(call, "sessionId"); }

}  // namespace

store::Store& CoreApp::resetStore() {
    store::Store::Options options;
    options.executor = bridge_.executor();
    options.persistence = state_.openedPersistence();
    options.ownUserId = [this] {
        const json::value* id = state_.profile().if_contains("id");
        return id && id->is_string() ? std::string(id->as_string()) : std::string();
    };
    auto next = std::make_unique<store::Store>(std::move(options));
    next->setSocketStatus(socket_->status());
    // The pages move to the new store before the old one goes.
    storePublication_->attach(next.get());
    clearSearch();  // the texts of the store that goes
    store_ = std::move(next);
    armDayTimer();
    attachOpsToStore(store_.get());
    return *store_;
}

void CoreApp::armDayTimer() {
    if (!dayTimer_) dayTimer_ = std::make_unique<asio::steady_timer>(bridge_.executor());
    dayTimer_->expires_after(std::chrono::minutes(1));
    dayTimer_->async_wait([this](boost::system::error_code ec) {
        if (ec || !store_) return;  // cancelled: `this` may be gone
        store_->refreshDayHeaders();
        armDayTimer();
    });
}

void CoreApp::dropStore() {
    if (dayTimer_) dayTimer_->cancel();
    if (!store_) return;
    storePublication_->attach(nullptr);
    clearSearch();
    attachOpsToStore(nullptr);
    store_.reset();
}

void CoreApp::onSessionSubscribed(std::function<void(const std::string& sessionId)> hook) {
    storePublication_->setSubscribeHook(std::move(hook));
}

void CoreApp::registerStoreMethods() {
    storePublication_ = std::make_unique<store::Publication>(
        bridge_.executor(), [this](std::optional<store::Publication::ClientId> client, std::string_view event,
                                   json::value data) {
            const bool changed = !client && (event == "store.changed" || event == "store.reset");
            if (client)
                bridge_.publishTo(*client, event, std::move(data));
            else
                bridge_.publish(event, std::move(data));
            if (changed) planNotifications();
        });
    bridge_.onDisconnect([this](bridge::ClientId client) { storePublication_->dropClient(client); });

    bridge_.on("messages.subscribe", [this](Call& call) -> asio::awaitable<json::value> {
        // Nothing fetched yet (a start offline, or before the relay answers): the cache answers.
        if (engine_) engine_->openCachedMessages(sessionIdParam(call));
        co_return storePublication_->subscribe(call.client, sessionIdParam(call));
    });
    // Older messages as the reader scrolls back: the page after `before`.
    bridge_.on("messages.loadOlder", [this](Call& call) -> asio::awaitable<json::value> {
        const auto limit = optionalIntegerParam(call, "limit").value_or(static_cast<std::int64_t>(store::kMessagePage));
        co_return storePublication_->olderMessages(sessionIdParam(call), stringParam(call, "before"),
                                                   static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500)));
    });
    bridge_.on("messages.unsubscribe", [this](Call& call) -> asio::awaitable<json::value> {
        storePublication_->unsubscribe(call.client, sessionIdParam(call));
        co_return json::object{};
    });

    // The session screen's per-session choices; the store keeps and persists them.
    auto signedInStore = [this]() -> store::Store& {
        if (!store_) throw BridgeError("Not signed in");
        return *store_;
    };
    bridge_.on("session.updateDraft", [signedInStore](Call& call) -> asio::awaitable<json::value> {
        signedInStore().updateSessionDraft(sessionIdParam(call), stringParam(call, "text"));
        co_return json::object{};
    });
    bridge_.on("session.updatePermissionMode", [signedInStore](Call& call) -> asio::awaitable<json::value> {
        // The declaration lists the modes; the store's own list is checked as well, so they cannot drift apart.
        auto mode = stringParam(call, "mode");
        if (!store::isPermissionMode(mode)) throw BridgeError(bridge::invalidParams("mode", "is not a permission mode"));
        signedInStore().updateSessionPermissionMode(sessionIdParam(call), mode);
        co_return json::object{};
    });
    bridge_.on("session.updateModelMode", [signedInStore](Call& call) -> asio::awaitable<json::value> {
        signedInStore().updateSessionModelMode(sessionIdParam(call), stringParam(call, "mode"));
        co_return json::object{};
    });
    bridge_.on("agents.catalogue", [this](Call& call) -> asio::awaitable<json::value> {
        co_return agentCatalogue(optionalStringParam(call, "agent"), optionalStringParam(call, "sessionId"));
    });
}

json::value CoreApp::agentCatalogue(const std::optional<std::string>& agentName,
                                    const std::optional<std::string>& sessionId) const {
    const store::Session* session = sessionId && store_ ? store_->session(*sessionId) : nullptr;
    if (sessionId && !session) throw BridgeError("Session not found");
    const json::value* metadata = session && session->metadata ? &*session->metadata : nullptr;
    auto textField = [&](std::string_view name) -> std::string_view {
        const json::value* field = session ? session->metadataField(name) : nullptr;
        return field && field->is_string() ? std::string_view(field->get_string()) : std::string_view();
    };
    const auto agent = agents::agentFromName(agentName ? std::string_view(*agentName) : textField("flavor"));
    const auto modes = agents::permissionModes(agent, metadata);
    const auto models = agents::models(agent, metadata);

    json::value currentMode = nullptr;
    json::value currentModel = nullptr;
    if (session) {
        // The user's own choice, then what the agent reports, then the agent's default.
        if (const auto* mode = agents::resolveCurrentOption(
                modes, {session->permissionMode.value_or(""), textField("currentOperatingModeCode"),
                        agents::defaultPermissionModeKey(agent)}))
            currentMode = json::value(mode->key);
        if (const auto* model = agents::resolveCurrentOption(
                models, {session->modelMode.value_or(""), textField("currentModelCode"), agents::defaultModelKey(agent)}))
            currentModel = json::value(model->key);
    }
    auto list = [](const std::vector<agents::ModeOption>& options) {
        json::array out;
        for (const auto& option : options) out.push_back(agents::toJson(option));
        return out;
    };
    return json::object{{"agent", agents::agentName(agent)},
                        {"permissionModes", list(modes)},
                        {"models", list(models)},
                        {"defaultPermissionMode", agents::defaultPermissionModeKey(agent)},
                        {"defaultModel", agents::defaultModelKey(agent)},
                        {"currentPermissionMode", std::move(currentMode)},
                        {"currentModel", std::move(currentModel)}};
}

}  // namespace quorvel::app
