/*
 * Builds the core's one object: the constructor connects device-state events to the bridge's
 * publish, creates the socket and HTTP client, registers each group of bridge methods and relays
 * socket status changes. Start-up (device storage, launch options, then restoring a stored
 * account's sync) runs either early through beginStartUp or from a hello, one run at a time, using
 * a never-expiring timer as a gate that later callers wait on. Also holds the check that decides
 * which links may go to the system browser, and the basic hello, ping and openExternal methods.
 */
#include "app/core_app.hpp"
#include "app/new_session_flow.hpp"
#include "app/voice_host.hpp"

#include "app/call_params.hpp"

#include "log/dev_log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

CoreApp::CoreApp(boost::asio::any_io_executor executor, HostInfo host, device::DeviceState::Options state)
    : host_(std::move(host)),
      bridge_(executor),
      state_(executor, std::move(state),
             [this](std::string_view event, json::value data) { bridge_.publish(event, std::move(data)); }),
      socket_(std::make_unique<net::ApiSocket>(executor)),
      http_(std::make_unique<net::HttpClient>(executor)) {
    // Registration runs in the constructor body, after every member is built, since the handlers
    // reach the state, socket and store through `this`.
    registerMethods();
    registerStateMethods();
    registerAuthMethods();
    registerOpsMethods();
    registerStoreMethods();
    registerSyncMethods();
    registerArtifactMethods();
    registerSettingsMethods();
    registerUsageMethods();
    registerNotifyMethods();
    registerVoiceMethods();
    registerNewSessionMethods();
    registerSearchMethods();
    registerSocialMethods();
    // Pushed updates and events are validated once, where the sync engine types them.
    // The connection status line follows the socket.
    socketStatusListener_ = socket_->onStatusChange([this](net::SocketStatus status) {
        bridge_.publish("socket.status", json::object{{"status", net::toString(status)}});
        // The store is null while signed out, so the status reaches it only when one exists.
        if (store_) store_->setSocketStatus(status);
    });
}

bool isExternalLinkAllowed(std::string_view url) {
    // A full URI, so links to a place in a page ("...#readme") are allowed too.
    auto parsed = boost::urls::parse_uri(url);
    // Anything that does not parse as a full URI with a scheme is refused.
    if (!parsed) return false;
    std::string scheme(parsed->scheme());
    // The scheme is lowercased first, so one written as HTTPS is accepted like https.
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "mailto") return !parsed->path().empty();
    // An http(s) link needs an authority with a non-empty host, so a form such as "http:/x" is
    // refused; a mailto link needs only a non-empty path.
    return (scheme == "http" || scheme == "https") && parsed->has_authority() && !parsed->host().empty();
}

json::object CoreApp::snapshotWithSocket() const {
    json::object snapshot = state_.snapshot();
    snapshot["socketStatus"] = net::toString(socket_->status());
    snapshot["store"] = storePublication_->snapshot();
    return snapshot;
}

asio::awaitable<void> CoreApp::startUp() {
    // The gate timer expires at time_point::max, so it wakes waiters only when the running
    // start-up cancels it; the resulting error is swallowed through `ec`. The loop checks again
    // because another waiter may have installed a new gate first, and each waiter then runs the
    // start-up itself.
    while (auto running = startUpGate_) {
        boost::system::error_code ec;
        co_await running->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    auto gate = std::make_shared<asio::steady_timer>(bridge_.executor(), asio::steady_timer::time_point::max());
    // The new gate is set before the first co_await, so any caller arriving during this run waits
    // behind it.
    startUpGate_ = gate;
    std::exception_ptr failed;
    try {
        co_await state_.start();
        // The command line may choose the relay and an account before stored credentials are used.
        co_await applyLaunchOptions();
        co_await restoreSync();
    } catch (...) {
        failed = std::current_exception();
    }
    // Reset before cancel, so woken waiters find no gate and go on to their own run.
    startUpGate_.reset();
    gate->cancel();
    if (failed) std::rethrow_exception(failed);
}

void CoreApp::beginStartUp() {
    asio::co_spawn(bridge_.executor(), startUp(), [](std::exception_ptr failed) {
        // The hello that follows runs it again and answers with what went wrong.
        if (!failed) return;
        // A failure is only logged; exceptions not derived from std::exception are dropped without
        // a trace.
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            log::devLog().append(std::string("startup: ") + e.what());
        } catch (...) {
        }
    });
}

void CoreApp::registerMethods() {
    bridge_.on("hello", [this](Call& call) -> boost::asio::awaitable<json::value> {
        // The first hello runs the core's start-up (or waits for it); later ones (reloads) get the current state.
        co_await startUp();
        // Called only after the start-up awaited above has finished.
        onHello(call.client);
        co_return json::object{{"product", "Quorvel"},
                               {"version", QUORVEL_VERSION},
                               {"protocol", bridge::protocol().at("protocol")},
                               {"host", host_.kind},
                               {"snapshot", snapshotWithSocket()}};
    });
    bridge_.on("app.ping", [this](Call& call) -> boost::asio::awaitable<json::value> {
        const auto* given = call.params.as_object().if_contains("payload");
        json::value payload = given ? *given : json::value(nullptr);
        // The payload, or null when none was sent, goes back twice: as an "app.pong" event to the
        // calling page only, and in the reply.
        bridge_.publishTo(call.client, "app.pong", json::object{{"payload", payload}});
        co_return json::object{{"payload", payload}};
    });
    bridge_.on("app.openExternal", [this](Call& call) -> boost::asio::awaitable<json::value> {
        std::string text = stringParam(call, "url");
        if (!isExternalLinkAllowed(text)) throw BridgeError("Only http, https and mailto links can be opened", true);
        // With no host callback set, the call still succeeds with an empty object.
        if (host_.openExternal) host_.openExternal(text);
        co_return json::object{};
    });
}

}  // namespace quorvel::app
