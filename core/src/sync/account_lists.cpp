// The account-wide lists: sessions, machines, profile, and the artifacts,
// friends and feed queues whose commands the later areas provide.
#include "sync/engine_internal.hpp"
#include "formats/account.hpp"
#include "settings/profile.hpp"
#include "sync/decoders.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

// ---- sessions

asio::awaitable<void> SyncEngine::fetchSessions() {
    // The answer is the whole set as of now; updates applied while it travels win.
    const auto askedAt = store_.sessionsVersion();
    auto response = co_await request("/v1/sessions");
    if (!response.ok()) throw std::runtime_error("Failed to fetch sessions: " + std::to_string(response.status));
    auto list = decodeSessionList(parseBody(response), *encryption_);
    if (!list) throw std::runtime_error("Failed to fetch sessions: malformed answer");
    for (const auto& id : list->unreadable) reportUnreadable(id, "its key does not open");
    for (const auto& [id, key] : list->dataKeys) sessionSync(id)->dataKey = key;
    applySessions(std::move(list->sessions), askedAt);
}

void SyncEngine::applySessions(std::vector<store::Session> list, std::optional<std::uint64_t> fullListAsOf) {
    if (stopped_) return;
    std::set<std::string> before;
    for (const auto* s : store_.getActiveSessions()) before.insert(s->id);
    // A full list can remove sessions deleted while no update said so; their
    // sync records, keys and hooks go with them, as on a delete update.
    std::vector<std::string> known;
    if (fullListAsOf)
        for (const auto& [id, sync] : sessions_)
            if (store_.session(id)) known.push_back(id);
    store_.applySessions(std::move(list), fullListAsOf);
    for (const auto& id : known)
        if (!store_.session(id)) forgetSession(id);
    std::set<std::string> after;
    for (const auto* s : store_.getActiveSessions()) after.insert(s->id);
    auto metadataOf = [this](const std::string& id) {
        const auto* s = store_.session(id);
        return s && s->metadata ? *s->metadata : json::value(nullptr);
    };
    for (const auto& id : before)
        if (!after.count(id) && hooks_.onSessionOffline) hooks_.onSessionOffline(id, metadataOf(id));
    for (const auto& id : after)
        if (!before.count(id) && hooks_.onSessionOnline) hooks_.onSessionOnline(id, metadataOf(id));
    for (auto it = wanted_.begin(); it != wanted_.end();) {
        if (!store_.session(*it)) {
            ++it;
            continue;
        }
        const std::string id = *it;
        it = wanted_.erase(it);
        onSessionVisible(id);
    }
}

void SyncEngine::reportUnreadable(const std::string& sessionId, std::string_view why) {
    if (unreadable_.insert(sessionId).second) logLine("session " + sessionId + " cannot be read: " + std::string(why));
}

asio::awaitable<void> SyncEngine::refreshSessions() {
    if (sessionsSync_) co_await sessionsSync_->invalidateAndAwait();
}

// ---- machines

asio::awaitable<void> SyncEngine::fetchMachines() {
    auto response = co_await request("/v1/machines");
    if (!response.ok()) co_return;  // quietly: the next invalidation tries again
    auto list = decodeMachineList(parseBody(response), *encryption_);
    if (!list) co_return;
    store_.applyMachines(std::move(*list), true);
}

asio::awaitable<void> SyncEngine::refreshMachines() {
    if (machinesSync_) co_await machinesSync_->invalidateAndAwait();
}

asio::awaitable<void> SyncEngine::fetchProfile() {
    auto response = co_await request("/v1/account/profile");
    if (!response.ok()) throw std::runtime_error("Failed to fetch profile: " + std::to_string(response.status));
    const auto profile = formats::parseProfileAnswer(parseBody(response));
    if (!profile) throw std::runtime_error("Failed to fetch profile: malformed answer");
    state_.replaceProfile(*profile);
}

asio::awaitable<void> SyncEngine::refreshProfile() {
    if (profileSync_) co_await profileSync_->invalidateAndAwait();
}

asio::awaitable<void> SyncEngine::fetchArtifacts() {
    if (hooks_.fetchArtifacts) co_await hooks_.fetchArtifacts();
}

asio::awaitable<void> SyncEngine::refreshArtifacts() {
    if (artifactsSync_) co_await artifactsSync_->invalidateAndAwait();
}

void SyncEngine::invalidateArtifacts() {
    if (artifactsSync_ && !stopped_) artifactsSync_->invalidate();
}

namespace {

// Friends and feed swallow their failures: the next invalidation tries again.
asio::awaitable<void> runSwallowing(const std::function<asio::awaitable<void>()>& hook) {
    if (!hook) co_return;
    try {
        co_await hook();
    } catch (const SyncStopped&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<void> SyncEngine::fetchFriends() { return runSwallowing(hooks_.fetchFriends); }

asio::awaitable<void> SyncEngine::fetchFeed() { return runSwallowing(hooks_.fetchFeed); }

}  // namespace quorvel::sync
