// The signed-in account's sync: started at sign-in and at start-up with stored
// credentials, stopped at sign-out; and the bridge methods that go through it.
#include "app/core_app.hpp"

#include "app/call_params.hpp"
#include "app/voice_host.hpp"
#include "log/dev_log.hpp"
#include "server/server_config.hpp"

#include <boost/json.hpp>
#include <sodium.h>

namespace quorvel::app {

namespace json = boost::json;
namespace asio = boost::asio;
using bridge::BridgeError;
using bridge::Call;

asio::awaitable<void> CoreApp::startSync(auth::AuthCredentials credentials, bool create) {
    co_await state_.start();
    stopSync();
    // Read once: a server changed later applies from the next sign-in or start.
    const std::string endpoint = serverUrl_ ? serverUrl_() : server::getServerUrl(state_.persistence());
    if (endpoint.empty()) {
        log::devLog().append("sync: no relay server configured; not syncing");
        co_return;
    }
    auto& store = resetStore();
    sync::SyncOptions options;
    options.endpoint = endpoint;
    options.copySocketStatus = false;  // the app's own status listener does it
    cache_ = openCache(credentials, create);
    options.cache = cache_;
    // Git status follows the sessions the engine sees: shown, changed by a tool, deleted.
    sync::SyncHooks hooks;
    hooks.invalidateGitStatus = [this](const std::string& sessionId) { gitStatus_->invalidate(sessionId); };
    hooks.sessionDeleted = [this](const std::string& sessionId) {
        gitStatus_->clearForSession(sessionId);
        fileSearch_->clearCache(sessionId);
    };
    // Artifacts ride on the engine's encryption and its artifacts queue.
    auto engineRef = std::make_shared<std::weak_ptr<sync::SyncEngine>>();
    artifacts_ = artifacts::ArtifactService::make(
        store, *socket_,
        [engineRef] {
            auto engine = engineRef->lock();
            return engine && !engine->stopped() ? engine->encryption() : nullptr;
        },
        [engineRef] {
            if (auto engine = engineRef->lock()) engine->invalidateArtifacts();
        });
    hooks.fetchArtifacts = [service = artifacts_] { return service->fetchList(); };
    hooks.artifactUpdate = [service = artifacts_](const formats::UpdateContainer& update) {
        service->handleUpdate(update);
    };
    social_ = social::SocialSync::create(store, social::SocialApi(socialSend()), options.backoff);
    hooks.fetchFriends = [social = social_]() { return social->fetchFriends(); };
    hooks.fetchFeed = [social = social_]() { return social->fetchFeed(); };
    hookVoice(hooks);
    engine_ = sync::SyncEngine::create(bridge_.executor(), store, state_, *socket_, std::move(options), std::move(hooks));
    *engineRef = engine_;
    setResumePayloadSource([this](const std::string& sessionId) -> std::optional<json::object> {
        if (!engine_) return std::nullopt;
        auto payload = engine_->getSessionResumePayload(sessionId);
        if (!payload) return std::nullopt;
        return payload->toJson();
    });
    auto engine = engine_;  // a sign-out during the start replaces engine_
    std::exception_ptr failed;
    try {
        if (create) {
            co_await engine->syncCreate(std::move(credentials));
        } else {
            co_await engine->syncRestore(std::move(credentials));
        }
    } catch (...) {
        failed = std::current_exception();
    }
    if (!failed) co_return;
    // A half-started account must not keep its socket, store or cache; a sign-out meanwhile already cleared them.
    if (engine_ == engine) {
        stopSync();
        discardCache();
    }
    std::rethrow_exception(failed);
}

std::shared_ptr<cache::AccountCache> CoreApp::openCache(const auth::AuthCredentials& credentials, bool create) {
    std::array<unsigned char, 32> secret{};
    try {
        secret = auth::decodeAccountSecret(credentials.secret);
    } catch (const std::exception&) {
        return nullptr;  // the engine refuses it too
    }
    cache::AccountCache::Options options;
    options.path = cache::cachePath(state_.dataDirectory());
    options.keys = cache::deriveCacheKeys(secret);
    sodium_memzero(secret.data(), secret.size());
    options.startEmpty = create;  // a new sign-in may be another account
    auto opened = cache::AccountCache::open(options);  // a copy: this one is wiped
    sodium_memzero(options.keys.seal.data(), options.keys.seal.size());
    return opened;
}

void CoreApp::discardCache() {
    if (cache_) cache_->discard();
    cache_.reset();
    if (!state_.dataDirectory().empty()) cache::removeCacheFiles(state_.dataDirectory());
}

void CoreApp::stopSync() {
    if (artifacts_) {
        artifacts_->stop();
        artifacts_.reset();
    }
    if (social_) {
        social_->stop();
        social_.reset();
    }
    // A conversation about the old account's sessions must not outlive it.
    if (voice_ && (voice_->assistant.isStarted() || (store_ && store_->realtimeStatus() != store::RealtimeStatus::disconnected)))
        voice_->assistant.stopRealtimeSession();
    if (engine_) {
        engine_->stop();
        engine_.reset();
    }
    cache_.reset();  // closes once the engine's last coroutine lets go of it
    socket_->reset();
    dropStore();
}

// Once per run: a device signed in at start-up syncs with its stored credentials.
asio::awaitable<void> CoreApp::restoreSync() {
    // No account to restore (signed out, or credentials that could not be read): no cache either.
    if (!restoreTried_ && state_.authStatus() != device::AuthStatus::SignedIn) discardCache();
    if (restoreTried_ || engine_ || state_.authStatus() != device::AuthStatus::SignedIn || !state_.currentCredentials())
        co_return;
    restoreTried_ = true;
    try {
        co_await startSync(*state_.currentCredentials(), false);
    } catch (const std::exception& e) {
        log::devLog().append(std::string("sync: could not start: ") + e.what());
    }
}

void CoreApp::registerSyncMethods() {
    onSessionSubscribed([this](const std::string& sessionId) {
        if (engine_) engine_->onSessionVisible(sessionId);
    });
    bridge_.on("session.sendMessage", [this](Call& call) -> asio::awaitable<json::value> {
        auto sessionId = stringParam(call, "sessionId");
        auto text = stringParam(call, "text");
        auto displayText = optionalStringParam(call, "displayText");
        if (!engine_ || engine_->stopped()) throw BridgeError("Not signed in");
        engine_->sendMessage(sessionId, text, displayText);
        co_return json::object{};
    });
    bridge_.on("machines.refresh", [this](Call&) -> asio::awaitable<json::value> {
        if (!engine_ || engine_->stopped()) throw BridgeError("Not signed in");
        auto engine = engine_;  // the engine may be replaced while the fetch runs
        co_await engine->refreshMachines();
        co_return json::object{};
    });
    bridge_.on("app.visibility", [this](Call& call) -> asio::awaitable<json::value> {
        const auto state = stringParam(call, "state");
        if (engine_) engine_->setAppState(state == "active" ? sync::AppState::active : sync::AppState::background);
        co_return json::object{};
    });
}

}  // namespace quorvel::app
