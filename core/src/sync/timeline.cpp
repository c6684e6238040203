// A session's timeline: fetching its messages by sequence number, and the
// drain that applies fetched and pushed messages in order under its lock.
#include "sync/engine_internal.hpp"
#include "formats/records.hpp"
#include "messages/normalize.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

// ---- messages

void SyncEngine::invalidateMessages(const std::string& sessionId) {
    if (stopped_) return;
    sessionSync(sessionId)->messages->invalidate();
}

void SyncEngine::invalidateGitStatus(const std::string& sessionId) {
    if (!stopped_ && hooks_.invalidateGitStatus) hooks_.invalidateGitStatus(sessionId);
}

asio::awaitable<void> SyncEngine::fetchMessages(std::shared_ptr<SessionSync> s) {
    auto enc = encryption_->getSessionEncryption(s->id);
    if (!enc) {
        // Retrying cannot help: only a new session list can bring its key, and that invalidates again.
        reportUnreadable(s->id, "no key for its messages");
        co_return;
    }
    auto lock = s->lock;
    auto guard = co_await lock->lock();
    auto check = [&] {
        alive();
        if (s->deleted) throw SyncStopped();
    };
    check();
    const auto number = ++s->fetchStarts;
    std::int64_t after = s->lastSeq.value_or(0);
    for (;;) {
        auto response = co_await request("/v3/sessions/" + s->id + "/messages?after_seq=" + std::to_string(after) +
                                         "&limit=" + std::to_string(options_.messagePageSize));
        check();
        if (!response.ok())
            throw std::runtime_error("Failed to fetch messages for " + s->id + ": " + std::to_string(response.status));
        auto page = formats::decodeMessagesPage(response.body);
        if (!page) throw std::runtime_error("Failed to fetch messages for " + s->id + ": malformed answer");
        const bool hasMore = page->hasMore;
        const auto& server = page->messages;
        std::int64_t top = after;
        for (const auto& m : server) {
            top = std::max(top, m.seq);
            s->sawOnRelay(m.localId);
        }

        const auto decrypted = enc->decryptMessages(std::span<const crypto::ServerMessage>(server));
        auto batch = messages::normalizeMessages(decrypted);
        if (!batch.empty()) enqueueMessages(s, std::move(batch));
        if (options_.cache) options_.cache->putMessages(s->id, std::move(page->messages));
        s->lastSeq = std::max(s->lastSeq.value_or(0), top);
        if (hasMore && top == after) {
            logLine("message pagination stalled for " + s->id);
            break;
        }
        if (!hasMore) break;
        after = top;
    }
    s->fetchedThrough = std::max(s->fetchedThrough, number);
    store_.applyMessagesLoaded(s->id);
}

void SyncEngine::enqueueMessages(const std::shared_ptr<SessionSync>& s, std::vector<messages::NormalizedMessage> batch) {
    if (stopped_ || s->deleted) return;
    for (auto& m : batch) s->queue.push_back(std::move(m));
    if (s->draining) return;
    s->draining = true;
    spawnDetached(executor_, [](std::shared_ptr<SyncEngine> self, std::shared_ptr<SessionSync> s) -> asio::awaitable<void> {
        co_await self->drain(std::move(s));
    }(shared_from_this(), s));
}

asio::awaitable<void> SyncEngine::drain(std::shared_ptr<SessionSync> s) {
    struct Done {
        SessionSync& s;
        ~Done() { s.draining = false; }
    } done{*s};
    auto lock = s->lock;
    auto guard = co_await lock->lock();
    // Everything queued while waiting, and while applying, goes in batches under the lock.
    while (!s->queue.empty() && !stopped_ && !s->deleted) {
        auto batch = std::move(s->queue);
        s->queue.clear();
        applyMessages(s->id, std::move(batch));
    }
}

void SyncEngine::applyMessages(const std::string& sessionId, std::vector<messages::NormalizedMessage> batch) {
    auto applied = store_.applyMessages(sessionId, std::move(batch));
    if (hooks_.onMessages && !applied.changed.empty()) {
        std::vector<store::MessagePtr> changed;
        for (const auto& id : applied.changed)
            if (const auto* m = store_.message(sessionId, id)) changed.push_back(*m);
        hooks_.onMessages(sessionId, changed);
    }
    if (applied.hasReadyEvent && hooks_.onReady) hooks_.onReady(sessionId);
}

asio::awaitable<void> SyncEngine::awaitSessionIdle(std::string sessionId) {
    auto it = sessions_.find(sessionId);
    if (it == sessions_.end()) co_return;
    auto s = it->second;
    co_await s->messages->awaitQueue();
    co_await s->send->awaitQueue();
    auto guard = co_await s->lock->lock();  // whatever was queued has been applied
}

std::optional<std::int64_t> SyncEngine::sessionLastSeq(const std::string& sessionId) const {
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? std::nullopt : it->second->lastSeq;
}

std::size_t SyncEngine::outboxSize(const std::string& sessionId) const {
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? 0 : it->second->outbox.size();
}

// Advances only over numbers that follow on without a hole. A send answered
// with a higher number than the next expected one means another sender's
// message sits in between whose update has not arrived: the gap is fetched
// instead of stepped over (our own copies come back too; the reducer knows
// them by their localId).
void SyncEngine::advanceLastSeq(SessionSync& s, std::vector<std::int64_t> seqs) {
    if (seqs.empty()) return;
    if (!s.lastSeq) {
        // Never fetched: the first fetch starts from the beginning and brings these along.
        invalidateMessages(s.id);
        return;
    }
    std::sort(seqs.begin(), seqs.end());
    std::int64_t last = *s.lastSeq;
    bool gap = false;
    for (auto seq : seqs) {
        if (seq <= last) continue;
        if (seq != last + 1) {
            gap = true;
            break;
        }
        last = seq;
    }
    s.lastSeq = last;
    if (gap) invalidateMessages(s.id);
}


void SyncEngine::onSessionVisible(const std::string& sessionId) {
    if (stopped_ || !started_) return;
    // An id the store does not know (a stale route, a list not yet fetched) has
    // nothing to fetch yet: its messages are fetched when the session appears.
    if (!store_.session(sessionId)) {
        if (wanted_.size() < kMaxWanted) wanted_.insert(sessionId);
        return;
    }
    invalidateMessages(sessionId);
    invalidateGitStatus(sessionId);
    if (const auto* s = store_.session(sessionId); s && hooks_.onSessionFocus)
        hooks_.onSessionFocus(sessionId, s->metadata ? *s->metadata : json::value(nullptr));
}


}  // namespace quorvel::sync
