// The send queue: each session's outbox, echoed locally at once and posted in
// batches, with the answer's numbers advancing the timeline.
#include "sync/engine_internal.hpp"
#include "messages/normalize.hpp"
#include "messages/outgoing.hpp"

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

    auto s = sessionSync(sessionId);
    if (auto echo = messages::normalizeRawMessage(localId, localId, now(), record)) {
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*echo));
        enqueueMessages(s, std::move(batch));
    }
    s->outbox.push_back({localId, std::move(content)});
    s->send->invalidate();
}

asio::awaitable<void> SyncEngine::flushOutbox(std::shared_ptr<SessionSync> s) {
    if (s->outbox.empty()) co_return;
    // The relay takes at most 100 messages per post; the rest go in the next run.
    const std::size_t count = std::min<std::size_t>(s->outbox.size(), 100);
    json::array list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(json::object{{"localId", s->outbox[i].localId}, {"content", s->outbox[i].content}});
    json::object body;  // (no braced list inside the co_await: GCC 12 mishandles it)
    body["messages"] = std::move(list);
    auto response = co_await request("/v3/sessions/" + s->id + "/messages", "POST", json::serialize(body));
    if (s->deleted) co_return;
    if (!response.ok())
        throw std::runtime_error("Failed to send messages for " + s->id + ": " + std::to_string(response.status));
    s->outbox.erase(s->outbox.begin(), s->outbox.begin() + static_cast<std::ptrdiff_t>(count));
    const auto answer = parseBody(response);
    std::vector<std::int64_t> seqs;
    if (const auto* a = answer.if_object())
        if (const auto* ms = a->if_contains("messages"); ms && ms->is_array())
            for (const auto& m : ms->as_array())
                if (const auto seq = m.is_object() ? wholeField(m.as_object(), "seq") : std::nullopt) seqs.push_back(*seq);
    advanceLastSeq(*s, std::move(seqs));
    if (!s->outbox.empty()) s->send->invalidate();
}


}  // namespace quorvel::sync
