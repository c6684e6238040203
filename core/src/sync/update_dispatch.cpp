// Pushed updates and ephemeral events: validated once at the seam, then
// applied to the store or turned into refetches.
#include "sync/engine_internal.hpp"
#include "formats/account.hpp"
#include "formats/records.hpp"
#include "messages/normalize.hpp"
#include "settings/profile.hpp"
#include "settings/settings.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

namespace {

// Turn boundaries the record announces: +1 started, -1 ended, 0 neither.
int turnBoundary(const json::value& record) {
    const auto* o = record.if_object();
    const auto* content = o ? o->if_contains("content") : nullptr;
    const auto* c = content ? content->if_object() : nullptr;
    if (!c) return 0;
    const auto t = stringField(*c, "type");
    const auto* data = c->if_contains("data");
    const auto* d = data ? data->if_object() : nullptr;
    if (!t || !d) return 0;
    if (*t == "acp" || *t == "codex") {
        const auto dt = stringField(*d, "type");
        if (dt == "task_complete" || dt == "turn_aborted") return -1;
        if (dt == "task_started") return 1;
    } else if (*t == "session") {
        const auto* ev = d->if_contains("ev");
        const auto e = ev && ev->is_object() ? stringField(ev->as_object(), "t") : std::nullopt;
        if (e == "turn-end") return -1;
        if (e == "turn-start") return 1;
    }
    return 0;
}

// Whether a decrypted agent state marks the session as driven from the terminal.
bool controlledByUser(const std::optional<json::value>& agentState) {
    const auto* o = agentState ? agentState->if_object() : nullptr;
    return o && truthy(o->if_contains("controlledByUser"));
}

const json::object* pendingRequests(const std::optional<json::value>& agentState) {
    const auto* o = agentState ? agentState->if_object() : nullptr;
    const auto* r = o ? o->if_contains("requests") : nullptr;
    return r ? r->if_object() : nullptr;
}

}  // namespace

// ---- updates

void SyncEngine::handleUpdate(const json::value& data) {
    if (stopped_ || !encryption_) return;
    const auto update = formats::parseUpdateContainer(data);
    if (!update) return;
    using K = formats::UpdateKind;
    const auto& body = update->body;
    switch (update->kind) {
        case K::NewMessage: handleNewMessage(*update); break;
        case K::NewSession: sessionsSync_->invalidate(); break;
        case K::DeleteSession:
            if (const auto sid = stringField(body, "sid")) handleDeleteSession(*sid);
            break;
        case K::UpdateSession: handleUpdateSession(*update); break;
        case K::UpdateAccount: handleUpdateAccount(*update); break;
        case K::UpdateMachine: handleUpdateMachine(*update); break;
        case K::NewArtifact:
        case K::UpdateArtifact: artifactsSync_->invalidate(); break;
        case K::DeleteArtifact:
            if (const auto id = stringField(body, "artifactId")) store_.deleteArtifact(*id);
            break;
        case K::RelationshipUpdated:
            store_.applyRelationshipUpdate(body);
            friendsSync_->invalidate();
            feedSync_->invalidate();
            break;
        case K::NewFeedPost: {
            auto item = store::FeedItem::fromJson(body);
            if (!item) break;
            const auto* b = item->body.if_object();
            const auto kind = b ? stringField(*b, "kind") : std::nullopt;
            if (kind == "friend_request" || kind == "friend_accepted") {
                const auto uid = stringField(*b, "uid");
                const auto& users = store_.users();
                auto it = uid ? users.find(*uid) : users.end();
                if (it == users.end() || it->second.is_null()) {
                    feedSync_->invalidate();  // the feed fetch looks the user up
                    break;
                }
            }
            store_.applyFeedItems({std::move(*item)});
            break;
        }
        case K::KvBatchUpdate: break;
    }
}

void SyncEngine::handleNewMessage(const formats::UpdateContainer& c) {
    const auto update = formats::newMessageOf(c);
    if (!update) return;
    const auto& sid = update->sid;
    auto enc = encryption_->getSessionEncryption(sid);
    if (!enc) {
        // A session this client has not fetched yet: the list brings its key.
        sessionsSync_->invalidate();
        return;
    }
    const auto& message = update->message.message;
    const auto decrypted = enc->decryptMessage(message);
    std::optional<messages::NormalizedMessage> normalized;
    int boundary = 0;
    if (decrypted && decrypted->content) {
        normalized = messages::normalizeRawMessage(decrypted->id, decrypted->localId,
                                                   static_cast<double>(decrypted->createdAt), *decrypted->content);
        boundary = turnBoundary(*decrypted->content);
    }
    if (const auto* stored = store_.session(sid)) {
        store::Session s = *stored;
        s.updatedAt = static_cast<double>(c.createdAt);
        s.seq = c.seq;
        if (boundary < 0) s.thinking = false;
        if (boundary > 0) s.thinking = true;
        applySessions({std::move(s)});
    } else {
        sessionsSync_->invalidate();
    }

    auto s = sessionSync(sid);
    if (normalized && s->lastSeq && message.seq == *s->lastSeq + 1) {
        const bool toolResult = normalized->role == messages::Role::Agent && !normalized->items.empty() &&
                                normalized->items.front().type == messages::ItemType::ToolResult;
        const std::string toolUseId = toolResult ? normalized->items.front().toolUseId : std::string();
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*normalized));
        enqueueMessages(s, std::move(batch));
        s->lastSeq = message.seq;
        if (toolResult && store_.isMutableToolCall(sid, toolUseId)) invalidateGitStatus(sid);
    } else {
        s->messages->invalidate();
    }
    onSessionVisible(sid);
}

void SyncEngine::handleDeleteSession(const std::string& sid) {
    store_.deleteSession(sid);
    encryption_->removeSessionEncryption(sid);
    if (hooks_.sessionDeleted) hooks_.sessionDeleted(sid);
    if (auto it = sessions_.find(sid); it != sessions_.end()) {
        it->second->stop();
        sessions_.erase(it);
    }
}

void SyncEngine::handleUpdateSession(const formats::UpdateContainer& c) {
    const auto update = formats::sessionUpdateOf(c);
    if (!update) return;
    const auto* stored = store_.session(update->id);
    auto enc = encryption_->getSessionEncryption(update->id);
    if (!stored || !enc) return;
    store::Session s = *stored;
    const bool previousControlled = controlledByUser(s.agentState);
    if (update->agentState) {
        const auto& v = update->agentState->value;
        s.agentState = enc->decryptAgentState(update->agentState->version,
                                              v ? std::optional<std::string_view>(*v) : std::nullopt);
        s.agentStateVersion = update->agentState->version;
    }
    if (update->metadata && update->metadata->value) {
        s.metadata = enc->decryptMetadata(update->metadata->version, *update->metadata->value);
        s.metadataVersion = update->metadata->version;
    }
    s.updatedAt = static_cast<double>(c.createdAt);
    s.seq = c.seq;
    const auto agentState = s.agentState;
    applySessions({std::move(s)});
    if (!update->agentState) return;
    invalidateGitStatus(update->id);
    if (const auto* requests = pendingRequests(agentState); requests && !requests->empty() && hooks_.onPermissionRequested) {
        const auto& [requestId, request] = *requests->begin();
        const auto* r = request.if_object();
        const auto tool = r ? stringField(*r, "tool") : std::nullopt;
        const auto* args = r ? r->if_contains("arguments") : nullptr;
        hooks_.onPermissionRequested(update->id, std::string(requestId), tool.value_or(""),
                                     args ? *args : json::value(nullptr));
    }
    if (!previousControlled && controlledByUser(agentState)) onSessionVisible(update->id);
}

void SyncEngine::handleUpdateAccount(const formats::UpdateContainer& c) {
    const auto& b = c.body;
    settings::Profile profile = state_.profile();
    bool profileChanged = false;
    for (const char* key : {"firstName", "lastName", "avatar", "github"}) {
        if (const auto* v = b.if_contains(key)) {
            profile[key] = *v;
            profileChanged = true;
        }
    }
    if (profileChanged) {
        profile["timestamp"] = c.createdAt;
        state_.replaceProfile(profile);
    }
    const auto* settingsValue = b.if_contains("settings");
    const auto* so = settingsValue ? settingsValue->if_object() : nullptr;
    if (!so) return;
    const auto value = stringField(*so, "value");
    if (!value) return;
    if (auto decrypted = encryption_->decryptRaw(*value)) acceptServerSettings(*decrypted, wholeField(*so, "version").value_or(0));
}

void SyncEngine::handleUpdateMachine(const formats::UpdateContainer& c) {
    const auto update = formats::machineUpdateOf(c);
    if (!update) return;
    auto enc = encryption_->getMachineEncryption(update->machineId);
    if (!enc) {
        // A machine this client has not listed yet: the list brings its key.
        machinesSync_->invalidate();
        return;
    }
    const auto* stored = store_.machine(update->machineId);
    store::Machine m;
    if (stored) m = *stored;
    m.id = update->machineId;
    m.seq = c.seq;
    m.createdAt = stored ? stored->createdAt : static_cast<double>(c.createdAt);
    m.updatedAt = static_cast<double>(c.createdAt);
    m.active = update->active.value_or(true);
    m.activeAt = static_cast<double>(update->activeAt.value_or(c.createdAt));
    if (update->metadata && update->metadata->value) {
        m.metadata = enc->decryptMetadata(update->metadata->version, *update->metadata->value);
        m.metadataVersion = update->metadata->version;
    }
    if (update->daemonState && update->daemonState->value) {
        m.daemonState = enc->decryptDaemonState(update->daemonState->version, *update->daemonState->value);
        m.daemonStateVersion = update->daemonState->version;
    }
    store_.applyMachines({std::move(m)}, false);
}

void SyncEngine::handleEphemeralUpdate(const json::value& data) {
    if (stopped_) return;
    const auto event = formats::parseEphemeralUpdate(data);
    if (!event) return;
    if (const auto* activity = std::get_if<formats::ActivityEvent>(&*event)) {
        activity_->addUpdate(*activity);
    } else if (const auto* machine = std::get_if<formats::MachineActivityEvent>(&*event)) {
        if (const auto* stored = store_.machine(machine->id)) {
            store::Machine m = *stored;
            m.active = machine->active;
            m.activeAt = static_cast<double>(machine->activeAt);
            store_.applyMachines({std::move(m)}, false);
        }
    }
}

void SyncEngine::flushActivityUpdates(const ActivityUpdateAccumulator::Pending& updates) {
    if (stopped_) return;
    std::vector<store::Session> list;
    for (const auto& [id, e] : updates) {
        const auto* stored = store_.session(id);
        if (!stored) continue;
        store::Session s = *stored;
        s.active = e.active;
        s.activeAt = static_cast<double>(e.activeAt);
        s.thinking = e.thinking;
        s.thinkingAt = static_cast<double>(e.activeAt);
        list.push_back(std::move(s));
    }
    if (!list.empty()) applySessions(std::move(list));
}


}  // namespace quorvel::sync
