// The account-wide lists: sessions, machines, profile, and the artifacts,
// friends and feed queues whose commands the later areas provide.
#include "sync/engine_internal.hpp"
#include "formats/account.hpp"
#include "settings/profile.hpp"
#include "sync/decoders.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

// ---- sessions

namespace {

// A long list is parsed, opened and applied a step at a time, each step about
// this long, so that the app keeps answering meanwhile.
constexpr auto kStepTime = std::chrono::milliseconds(2);
// The parse chunk size. For example, a 300 KiB body is written in three chunks with two yields
// between them.
constexpr std::size_t kStepParseBytes = 128 * 1024;

asio::awaitable<void> yieldToLoop() {
    // Posts the continuation back to this coroutine's own executor, so other queued work runs
    // before it resumes.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Null when the text is not JSON. The values live in `storage`, which frees
// them at once rather than node by node.
asio::awaitable<json::value> parseInSteps(std::string text, json::storage_ptr storage) {
    json::stream_parser parser(storage);
    boost::system::error_code ec;
    for (std::size_t at = 0; at < text.size(); at += kStepParseBytes) {
        parser.write(text.data() + at, std::min(kStepParseBytes, text.size() - at), ec);
        // A parse error gives null, which callers reject through their is_object check.
        if (ec) co_return json::value(nullptr);
        if (at + kStepParseBytes < text.size()) co_await yieldToLoop();
    }
    // finish catches a document that ends early, such as a truncated body whose chunks all wrote
    // without error.
    parser.finish(ec);
    if (ec) co_return json::value(nullptr);
    co_return parser.release();
}

}  // namespace

asio::awaitable<void> SyncEngine::fetchSessions() {
    // The answer is the whole set as of now; updates applied while it travels win.
    const auto askedAt = store_.sessionsVersion();
    // Taken before the request so the cache stamps what it stores with the moment it was asked,
    // like askedAt for the store. It is 0 when there is no cache.
    const auto cacheAskedAt = options_.cache ? options_.cache->mark() : 0;
    auto response = co_await request("/v1/sessions");
    if (!response.ok()) throw std::runtime_error("Failed to fetch sessions: " + std::to_string(response.status));
    // Bodies over sessionListStepBytes are parsed, decoded and applied in timed slices. Smaller
    // ones are handled in one go below.
    if (response.body.size() > options_.sessionListStepBytes) {
        // Shared storage: the cache's worker reads the items after this returns.
        auto body =
            co_await parseInSteps(std::move(response.body), json::make_shared_resource<json::monotonic_resource>());
        // The engine may have stopped during the awaited parse. In that case it returns without
        // touching the store.
        if (stopped_) co_return;
        auto* found = body.is_object() ? body.get_object().if_contains("sessions") : nullptr;
        if (!found || !found->is_array()) throw std::runtime_error("Failed to fetch sessions: malformed answer");
        // Moved, not copied: the array keeps the storage it was parsed into.
        auto items = std::make_shared<const json::array>(std::move(found->get_array()));
        co_await applySessionListInSteps(items, askedAt);
        // Nothing is cached when the engine stopped during the stepped apply.
        if (options_.cache && !stopped_) options_.cache->putSessions(items, cacheAskedAt);
        co_return;
    }
    auto body = parseBody(response);
    auto list = decodeSessionList(body, *encryption_);
    if (!list) throw std::runtime_error("Failed to fetch sessions: malformed answer");
    for (const auto& id : list->unreadable) reportUnreadable(id, "its key does not open");
    // Each decoded session's data key is kept in its sync record, created on demand by
    // sessionSync.
    for (const auto& [id, key] : list->dataKeys) sessionSync(id)->dataKey = key;
    applySessions(std::move(list->sessions), askedAt);
    // sessionListItems checks the body before its sessions array is moved out. body is not read
    // afterwards.
    if (options_.cache && sessionListItems(body))
        options_.cache->putSessions(
            std::make_shared<const json::array>(std::move(body.as_object()["sessions"].as_array())), cacheAskedAt);
}

// Compares each session's active flag before and after its touch and calls only the hook for the
// direction it moved. Unknown ids are skipped.
void SyncEngine::touchSessions(const std::vector<std::pair<std::string, store::SessionTouch>>& touches) {
    if (stopped_) return;
    for (const auto& [id, touch] : touches) {
        const auto* s = store_.session(id);
        if (!s) continue;
        const bool was = s->active;
        store_.touchSession(id, touch);
        // Looked up again rather than reusing s, since the touch may change the stored record.
        s = store_.session(id);
        if (!s || s->active == was) continue;
        const auto metadata = s->metadata ? *s->metadata : json::value(nullptr);
        if (was && hooks_.onSessionOffline) hooks_.onSessionOffline(id, metadata);
        if (!was && hooks_.onSessionOnline) hooks_.onSessionOnline(id, metadata);
    }
}

asio::awaitable<void> SyncEngine::applySessionListInSteps(std::shared_ptr<const json::array> list, std::uint64_t askedAt) {
    const json::array& items = *list;
    // Snapshots all active sessions, because a full list can change any of them.
    const auto before = activeSessions(nullptr);
    std::vector<std::string> known;
    // Ids the engine keeps sync records for and the store still holds. Those gone after the list
    // are forgotten in afterSessionsApplied.
    for (const auto& [id, sync] : sessions_)
        if (store_.session(id)) known.push_back(id);
    store_.beginSessionList(askedAt);
    constexpr std::size_t kBatch = 16;
    for (std::size_t at = 0; at < items.size();) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<store::Session> part;
        // Decodes batches of 16 until the step time runs out, so each step adds at least one
        // batch. at can step past items.size() on the last batch, which ends both loops.
        while (at < items.size() && std::chrono::steady_clock::now() - start < kStepTime) {
            auto decoded = decodeSessionItems(items, at, at + kBatch, *encryption_);
            at += kBatch;
            for (const auto& id : decoded.unreadable) reportUnreadable(id, "its key does not open");
            for (const auto& [id, key] : decoded.dataKeys) sessionSync(id)->dataKey = key;
            std::move(decoded.sessions.begin(), decoded.sessions.end(), std::back_inserter(part));
        }
        store_.addSessionListPart(std::move(part));
        co_await yieldToLoop();
        // After a stop, the list stays unfinished and afterSessionsApplied is never called.
        if (stopped_) co_return;
    }
    // endSessionListStep works within the budget and returns true once done. The loop yields
    // between steps and gives up if the engine stops.
    while (!store_.endSessionListStep(kStepTime)) {
        co_await yieldToLoop();
        if (stopped_) co_return;
    }
    afterSessionsApplied(before, known, nullptr);
}

void SyncEngine::applySessions(std::vector<store::Session> list, std::optional<std::uint64_t> fullListAsOf) {
    if (stopped_) return;
    // Only a full list changes sessions it does not name; otherwise the listed
    // ones are all that can go online or offline.
    std::optional<std::vector<std::string>> listed;
    // A partial list records its ids so that only those are compared for online and offline
    // changes.
    if (!fullListAsOf) {
        listed.emplace();
        for (const auto& s : list) listed->push_back(s.id);
    }
    const auto before = activeSessions(listed ? &*listed : nullptr);
    // A full list can remove sessions deleted while no update said so; their
    // sync records, keys and hooks go with them, as on a delete update.
    std::vector<std::string> known;
    // Only a full list can remove sessions, so only then are the known ids collected.
    if (fullListAsOf)
        for (const auto& [id, sync] : sessions_)
            if (store_.session(id)) known.push_back(id);
    store_.applySessions(std::move(list), fullListAsOf);
    afterSessionsApplied(before, known, listed ? &*listed : nullptr);
}

std::set<std::string> SyncEngine::activeSessions(const std::vector<std::string>* among) const {
    std::set<std::string> out;
    // Null means all active sessions. Otherwise only the given ids are checked.
    if (!among) {
        for (const auto* s : store_.getActiveSessions()) out.insert(s->id);
    } else {
        for (const auto& id : *among)
            if (const auto* s = store_.session(id); s && s->active) out.insert(id);
    }
    return out;
}

void SyncEngine::afterSessionsApplied(const std::set<std::string>& before, const std::vector<std::string>& known,
                                      const std::vector<std::string>* listed) {
    // Sessions the store dropped lose their engine-side sync records through forgetSession.
    for (const auto& id : known)
        if (!store_.session(id)) forgetSession(id);
    const auto after = activeSessions(listed);
    auto metadataOf = [this](const std::string& id) {
        const auto* s = store_.session(id);
        return s && s->metadata ? *s->metadata : json::value(nullptr);
    };
    // Hooks fire offline first, then online, with the metadata as it stands after the apply. A
    // removed session gives null metadata.
    for (const auto& id : before)
        if (!after.count(id) && hooks_.onSessionOffline) hooks_.onSessionOffline(id, metadataOf(id));
    for (const auto& id : after)
        if (!before.count(id) && hooks_.onSessionOnline) hooks_.onSessionOnline(id, metadataOf(id));
    // Waiting ids whose session now exists are taken out of wanted_ and announced through
    // onSessionVisible. Ids still absent stay for a later list.
    for (auto it = wanted_.begin(); it != wanted_.end();) {
        if (!store_.session(*it)) {
            ++it;
            continue;
        }
        // The id is copied first, because erase invalidates the iterator and the string it refers
        // to.
        const std::string id = *it;
        it = wanted_.erase(it);
        onSessionVisible(id);
    }
}

void SyncEngine::reportUnreadable(const std::string& sessionId, std::string_view why) {
    // Logs once per session id: a repeat insert returns false and stays silent.
    if (unreadable_.insert(sessionId).second) logLine("session " + sessionId + " cannot be read: " + std::string(why));
}

asio::awaitable<void> SyncEngine::refreshSessions() {
    // Without a sync object this returns at once.
    if (sessionsSync_) co_await sessionsSync_->invalidateAndAwait();
}

// ---- machines

asio::awaitable<void> SyncEngine::fetchMachines() {
    auto response = co_await request("/v1/machines");
    if (!response.ok()) co_return;  // quietly: the next invalidation tries again
    auto body = parseBody(response);
    auto list = decodeMachineList(body, *encryption_);
    if (!list) co_return;
    // replace is true, so the answer is the whole machine set.
    store_.applyMachines(std::move(*list), true);
    // Cached only when the body is an array, the one shape moved here.
    if (options_.cache && body.is_array())
        options_.cache->putMachines(std::make_shared<const json::array>(std::move(body.as_array())));
}

asio::awaitable<void> SyncEngine::refreshMachines() {
    if (machinesSync_) co_await machinesSync_->invalidateAndAwait();
}

asio::awaitable<void> SyncEngine::fetchProfile() {
    auto response = co_await request("/v1/account/profile");
    if (!response.ok()) throw std::runtime_error("Failed to fetch profile: " + std::to_string(response.status));
    // parseProfileAnswer yields nothing for a malformed answer, and this fetch treats that as a
    // failure.
    const auto profile = formats::parseProfileAnswer(parseBody(response));
    if (!profile) throw std::runtime_error("Failed to fetch profile: malformed answer");
    state_.replaceProfile(*profile);
}

asio::awaitable<void> SyncEngine::refreshProfile() {
    if (profileSync_) co_await profileSync_->invalidateAndAwait();
}

asio::awaitable<void> SyncEngine::fetchArtifacts() {
    // With no hook set, the fetch completes at once and does nothing.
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
asio::awaitable<void> runSwallowing(std::function<asio::awaitable<void>()> hook) {
    if (!hook) co_return;
    try {
        co_await hook();
    } catch (const SyncStopped&) {
        throw;
    } catch (...) {
    }
}

}  // namespace

// hooks_.fetchFriends is copied into the by-value parameter, so the coroutine keeps its own copy
// even if hooks_ changes later.
asio::awaitable<void> SyncEngine::fetchFriends() { return runSwallowing(hooks_.fetchFriends); }

asio::awaitable<void> SyncEngine::fetchFeed() { return runSwallowing(hooks_.fetchFeed); }

}  // namespace quorvel::sync
