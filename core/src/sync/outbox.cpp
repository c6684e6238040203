// The send queue: each session's outbox, echoed locally at once, kept on the
// device until the relay has it, and posted in batches, with the answer's
// numbers advancing the timeline.
#include "sync/engine_internal.hpp"
#include "messages/normalize.hpp"
#include "messages/outgoing.hpp"

#include <algorithm>
#include <set>

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

namespace {

std::string randomUuid() { return crypto::Encryption::generateId(); }

}  // namespace

// ---- sending

SyncEngine::ModeMeta SyncEngine::resolveMessageModeMeta(const store::Session& session) {
    ModeMeta meta;
    if (session.permissionMode && *session.permissionMode != "default") {
        meta.permissionMode = *session.permissionMode;
    } else {
        meta.permissionMode = session.hasSandbox() ? "bypassPermissions" : "default";
    }
    if (session.modelMode && *session.modelMode != "default") meta.model = *session.modelMode;
    return meta;
}

void SyncEngine::sendMessage(const std::string& sessionId, const std::string& text,
                             const std::optional<std::string>& displayText) {
    if (stopped_ || !encryption_) return;
    auto enc = encryption_->getSessionEncryption(sessionId);
    const auto* session = store_.session(sessionId);
    if (!enc || !session) return;
    const auto mode = resolveMessageModeMeta(*session);
    const std::string localId = options_.newLocalId ? options_.newLocalId() : randomUuid();
    const json::value record = messages::userTextRecord(text, displayText, mode.permissionMode, mode.model);
    auto content = enc->encryptRawRecord(record);
    // Messages sent within one millisecond keep their order: the conversation
    // orders by time, and equal times would not say which came first.
    const double createdAt = std::max(now(), lastEchoAt_ + 1);
    lastEchoAt_ = createdAt;

    // Kept on the device in this same turn, so a quit or a kill right after
    // the send loses nothing.
    keepOutgoing({sessionId, localId, content, record.is_object() ? record.as_object() : json::object{}, createdAt,
                  nextOutboxOrder_++});
    auto s = sessionSync(sessionId);
    store_.setMessagePending(sessionId, localId, true);
    if (auto echo = messages::normalizeRawMessage(localId, localId, createdAt, record)) {
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*echo));
        enqueueMessages(s, std::move(batch));
    }
    s->outbox.push_back({localId, std::move(content)});
    s->send->invalidate();
}

void SyncEngine::keepOutgoing(const persistence::DevicePersistence::OutboxEntry& entry) {
    auto* storage = state_.openedPersistence();
    if (!storage) return;
    try {
        if (!storage->saveOutboxEntry(entry)) logLine("a message could not be kept on the device; it waits in memory only");
    } catch (const persistence::StoreError& e) {
        logLine(std::string("a message could not be kept on the device; it waits in memory only: ") + e.what());
    }
}

// The relay has these messages: they leave the device's outbox and stop waiting.
void SyncEngine::settleOutgoing(SessionSync& s, const std::vector<std::string>& localIds) {
    if (localIds.empty()) return;
    if (auto* storage = state_.openedPersistence()) {
        try {
            storage->removeOutboxEntries(localIds);
        } catch (const persistence::StoreError& e) {
            // Left behind, they are found on the relay at the next start and not sent again.
            logLine(std::string("sent messages stay in the stored outbox: ") + e.what());
        }
    }
    for (const auto& id : localIds) {
        s.landed.erase(id);
        if (!s.deleted) store_.setMessagePending(s.id, id, false);
    }
}

void SyncEngine::dropOutbox(SessionSync& s, std::string_view why) {
    if (s.outbox.empty()) return;
    std::vector<std::string> ids;
    for (const auto& o : s.outbox) ids.push_back(o.localId);
    logLine(std::to_string(ids.size()) + " unsent messages of " + s.id + " dropped: " + std::string(why));
    s.outbox.clear();
    s.landed.clear();
    if (auto* storage = state_.openedPersistence()) {
        try {
            storage->removeOutboxEntries(ids);
        } catch (const persistence::StoreError& e) {
            logLine(std::string("could not remove them from the device: ") + e.what());
        }
    }
}

// What a previous run left unsent is shown again as waiting and queued; it
// is checked against the relay before it is posted (see flushOutbox).
void SyncEngine::restoreOutbox() {
    auto* storage = state_.openedPersistence();
    if (!storage) return;
    auto entries = storage->loadOutbox();
    if (entries.empty()) return;
    std::set<std::string> sessions;
    for (auto& e : entries) {
        nextOutboxOrder_ = std::max(nextOutboxOrder_, e.order + 1);
        lastEchoAt_ = std::max(lastEchoAt_, e.createdAt);
        auto s = sessionSync(e.sessionId);
        store_.setMessagePending(e.sessionId, e.localId, true);
        if (auto echo = messages::normalizeRawMessage(e.localId, e.localId, e.createdAt, json::value(e.record))) {
            std::vector<messages::NormalizedMessage> batch;
            batch.push_back(std::move(*echo));
            enqueueMessages(s, std::move(batch));
        }
        s->outbox.push_back({e.localId, std::move(e.content), true});
        sessions.insert(e.sessionId);
    }
    logLine(std::to_string(entries.size()) + " unsent messages restored");
    for (const auto& id : sessions) sessionSync(id)->send->invalidate();
}

// A post whose answer never came may have landed: the relay may keep it, and
// the repeat would then be a second copy. So such entries (and all restored
// ones) are looked for in a fetch that began after now, and those found are
// settled instead of posted again.
asio::awaitable<bool> SyncEngine::confirmOutbox(std::shared_ptr<SessionSync> s) {
    auto gone = [&] {
        alive();
        return s->deleted;
    };
    if (!encryption_->getSessionEncryption(s->id)) {
        // Restored before the session list came: its key comes with it.
        co_await sessionsSync_->awaitQueue();
        if (gone()) co_return false;
        if (!encryption_->getSessionEncryption(s->id)) {
            if (readyApplied_ && !store_.session(s->id)) {
                dropOutbox(*s, "its session is gone");
                co_return false;
            }
            throw std::runtime_error("No key yet for the messages waiting for " + s->id);
        }
    }
    const auto need = s->fetchStarts + 1;
    co_await s->messages->invalidateAndAwait();
    if (gone()) co_return false;
    if (s->fetchedThrough < need)
        throw std::runtime_error("Could not check which messages reached the relay for " + s->id);
    std::vector<std::string> found;
    std::erase_if(s->outbox, [&](const SessionSync::Outgoing& o) {
        if (!o.mayHaveLanded || !s->landed.contains(o.localId)) return false;
        found.push_back(o.localId);
        return true;
    });
    for (auto& o : s->outbox) o.mayHaveLanded = false;
    if (!found.empty()) {
        logLine(std::to_string(found.size()) + " waiting messages of " + s->id + " were already on the relay");
        settleOutgoing(*s, found);
    }
    co_return !s->outbox.empty();
}

asio::awaitable<void> SyncEngine::flushOutbox(std::shared_ptr<SessionSync> s) {
    if (s->outbox.empty()) co_return;
    if (std::any_of(s->outbox.begin(), s->outbox.end(), [](const auto& o) { return o.mayHaveLanded; })) {
        auto confirming = confirmOutbox(s);
        if (!co_await std::move(confirming)) co_return;
    }
    // The relay takes at most 100 messages per post; the rest go in the next run.
    const std::size_t count = std::min<std::size_t>(s->outbox.size(), 100);
    json::array list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(json::object{{"localId", s->outbox[i].localId}, {"content", s->outbox[i].content}});
    json::object body;  // (no braced list inside the co_await: GCC 12 mishandles it)
    body["messages"] = std::move(list);
    std::optional<net::HttpResponse> response;
    std::exception_ptr failure;
    try {
        response = co_await request("/v3/sessions/" + s->id + "/messages", "POST", json::serialize(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (s->deleted) co_return;
    if (failure || !response->ok()) {
        for (std::size_t i = 0; i < count && i < s->outbox.size(); ++i) s->outbox[i].mayHaveLanded = true;
        if (failure) std::rethrow_exception(failure);
        throw std::runtime_error("Failed to send messages for " + s->id + ": " + std::to_string(response->status));
    }
    std::vector<std::string> sent;
    for (std::size_t i = 0; i < count; ++i) sent.push_back(std::move(s->outbox[i].localId));
    s->outbox.erase(s->outbox.begin(), s->outbox.begin() + static_cast<std::ptrdiff_t>(count));
    settleOutgoing(*s, sent);
    const auto answer = parseBody(*response);
    std::vector<std::int64_t> seqs;
    if (const auto* a = answer.if_object())
        if (const auto* ms = a->if_contains("messages"); ms && ms->is_array())
            for (const auto& m : ms->as_array())
                if (const auto seq = m.is_object() ? wholeField(m.as_object(), "seq") : std::nullopt) seqs.push_back(*seq);
    advanceLastSeq(*s, std::move(seqs));
    if (!s->outbox.empty()) s->send->invalidate();
}

}  // namespace quorvel::sync
