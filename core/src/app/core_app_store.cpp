// The store on the bridge: its snapshot rides on `hello`, its changes go out as
// `store.changed` once per turn of the loop, and a session's messages go to the
// pages that subscribe to them. The store itself is the signed-in account's and
// is replaced on sign-in and dropped on sign-out; the publication stays.
#include "app/core_app.hpp"

#include "app/call_params.hpp"

#include <boost/json.hpp>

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
            if (client)
                bridge_.publishTo(*client, event, std::move(data));
            else
                bridge_.publish(event, std::move(data));
        });
    bridge_.onDisconnect([this](bridge::ClientId client) { storePublication_->dropClient(client); });

    bridge_.on("messages.subscribe", [this](Call& call) -> asio::awaitable<json::value> {
        co_return storePublication_->subscribe(call.client, sessionIdParam(call));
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
}

}  // namespace quorvel::app
