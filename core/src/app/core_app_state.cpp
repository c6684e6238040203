// Bridge methods for the device state: settings, local settings, drafts, the
// new-session draft, temporary texts, sign-out and the developer log.
#include "app/core_app.hpp"
#include "app/new_session_flow.hpp"
#include "app/voice_host.hpp"

#include "app/call_params.hpp"
#include "log/dev_log.hpp"

#include <boost/json.hpp>

#include <stdexcept>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

namespace {

// Runs a state change and turns its failures into bridge errors: invalid input
// is the caller's fault; a failed write or credential-store call is for the user.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::invalid_argument& e) {
        throw BridgeError(e.what());
    } catch (const persistence::StoreError& e) {
        throw BridgeError(e.what(), true);
    }
}

}  // namespace

// Lines reach the pages in batches: appends are gathered and sent once per turn
// of the event loop, so a burst of log lines is one event.
struct CoreApp::DevlogRelay {
    asio::any_io_executor executor;
    bridge::Bridge* bridge = nullptr;  // cleared when the app goes away
    std::mutex mutex;
    std::vector<std::string> pending;
    bool scheduled = false;
};

void CoreApp::registerStateMethods() {
    devlogRelay_ = std::make_shared<DevlogRelay>();
    devlogRelay_->executor = bridge_.executor();
    devlogRelay_->bridge = &bridge_;
    devlogListener_ = log::devLog().addListener([relay = devlogRelay_](const std::string& line) {
        std::lock_guard lock(relay->mutex);
        relay->pending.push_back(line);
        if (relay->scheduled) return;
        relay->scheduled = true;
        asio::post(relay->executor, [relay] {
            json::array lines;
            {
                std::lock_guard lock(relay->mutex);
                for (auto& l : relay->pending) lines.emplace_back(l);
                relay->pending.clear();
                relay->scheduled = false;
            }
            if (relay->bridge) relay->bridge->publish("devlog.appended", json::object{{"lines", std::move(lines)}});
        });
    });

    bridge_.on("auth.logout", [this](Call&) -> asio::awaitable<json::value> {
        // Nothing of the account may outlive it: sync, socket, store and cache go before the credentials.
        co_await state_.start();
        auto cache = cache_;
        stopSync();
        cache_ = std::move(cache);
        discardCache();
        try {
            co_await state_.logout();
        } catch (const auth::CredentialsError& e) {
            throw BridgeError(e.what(), true);
        } catch (const persistence::StoreError& e) {
            throw BridgeError(e.what(), true);
        }
        co_return json::object{};
    });
    bridge_.on("settings.apply", [this](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        // Signed in, the engine applies the change and uploads it.
        auto* engine = engine_ && engine_->started() && !engine_->stopped() ? engine_.get() : nullptr;
        co_return json::object{{"settings", guarded([&]() -> const settings::Settings& {
                                    return engine ? engine->applySettings(param(call, "delta"))
                                                  : state_.applySettings(param(call, "delta"));
                                })}};
    });
    bridge_.on("localSettings.apply", [this](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        co_return json::object{
            {"localSettings", guarded([&] { return state_.applyLocalSettings(param(call, "delta")); })}};
    });
    bridge_.on("drafts.get", [this](Call&) -> asio::awaitable<json::value> {
        co_await state_.start();
        auto& store = state_.persistence();
        co_return json::object{{"drafts", store.loadSessionDrafts()},
                               {"permissionModes", store.loadSessionPermissionModes()}};
    });
    bridge_.on("newSessionDraft.get", [this](Call&) -> asio::awaitable<json::value> {
        co_await state_.start();
        auto draft = state_.persistence().loadNewSessionDraft();
        co_return json::object{{"draft", draft ? json::value(*draft) : json::value(nullptr)}};
    });
    bridge_.on("newSessionDraft.save", [this](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        auto draft = settings::newSessionDraftRead(param(call, "draft"), persistence::nowMs());
        if (!draft) throw BridgeError(bridge::invalidParams("draft", "must be an object"));
        guarded([&] { state_.persistence().saveNewSessionDraft(*draft); });
        co_return json::object{};
    });
    bridge_.on("newSessionDraft.clear", [this](Call&) -> asio::awaitable<json::value> {
        co_await state_.start();
        guarded([&] { state_.persistence().clearNewSessionDraft(); });
        co_return json::object{};
    });
    bridge_.on("tempText.store", [this](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        auto text = stringParam(call, "text");
        co_return json::object{{"id", guarded([&] { return state_.persistence().storeTempText(text); })}};
    });
    bridge_.on("tempText.retrieve", [this](Call& call) -> asio::awaitable<json::value> {
        co_await state_.start();
        auto id = stringParam(call, "id");
        auto text = guarded([&] { return state_.persistence().retrieveTempText(id); });
        co_return json::object{{"text", text ? json::value(*text) : json::value(nullptr)}};
    });
    bridge_.on("devlog.get", [](Call&) -> asio::awaitable<json::value> {
        json::array lines;
        for (auto& line : log::devLog().lines()) lines.emplace_back(line);
        co_return json::object{{"lines", std::move(lines)}};
    });
}

CoreApp::~CoreApp() {
    if (engine_) engine_->stop();
    if (socketStatusListener_) socketStatusListener_();
    log::devLog().removeListener(devlogListener_);
    devlogRelay_->bridge = nullptr;
}

}  // namespace quorvel::app
