// Pushed updates and ephemeral events: validated once at the seam, worked
// out by update_apply, and the follow-up (queues, hooks) carried out here.
#include "sync/engine_internal.hpp"
#include "sync/update_apply.hpp"

namespace quorvel::sync {

namespace asio = boost::asio;
using namespace detail;

// ---- updates

namespace {

// What a live update moves on the cached item besides its fields.
cache::ItemChange cacheChange(const std::string& id, const formats::UpdateContainer& c) {
    // Carries only the id, seq and update time; the caller appends the changed fields.
    cache::ItemChange change;
    change.id = id;
    change.seq = c.seq;
    change.updatedAt = c.createdAt;
    return change;
}

}  // namespace

void SyncEngine::handleUpdate(const json::value& data) {
    // Without encryption no update can be read, so everything is dropped, as is anything that does
    // not parse.
    if (stopped_ || !encryption_) return;
    const auto update = formats::parseUpdateContainer(data);
    if (!update) return;
    using K = formats::UpdateKind;
    const auto& body = update->body;
    switch (update->kind) {
        case K::NewMessage: handleNewMessage(*update); break;
        // A new session is not built from the push; the session list is refetched instead.
        case K::NewSession: sessionsSync_->invalidate(); break;
        case K::DeleteSession:
            if (const auto sid = stringField(body, "sid")) handleDeleteSession(*sid);
            break;
        case K::UpdateSession: handleUpdateSession(*update); break;
        case K::UpdateAccount: handleUpdateAccount(*update); break;
        case K::UpdateMachine: handleUpdateMachine(*update); break;
        case K::NewArtifact:
        case K::UpdateArtifact:
        case K::DeleteArtifact:
            // An artifact hook takes all three kinds. Without a hook, deletes go straight to the
            // store and creates or changes refetch the artifact list.
            if (hooks_.artifactUpdate) {
                hooks_.artifactUpdate(*update);
            } else if (update->kind == K::DeleteArtifact) {
                if (const auto id = stringField(body, "artifactId")) store_.deleteArtifact(*id);
            } else {
                artifactsSync_->invalidate();
            }
            break;
        case K::RelationshipUpdated:
            // Applied to the store at once, and then both the friends list and the feed are
            // refetched.
            store_.applyRelationshipUpdate(body);
            friendsSync_->invalidate();
            feedSync_->invalidate();
            break;
        case K::NewFeedPost: {
            auto item = store::FeedItem::fromJson(body);
            if (!item) break;
            const auto* b = item->body.if_object();
            const auto kind = b ? stringField(*b, "kind") : std::nullopt;
            // Friend posts are stored only when their user is already known with a non-null entry;
            // otherwise the feed is refetched instead.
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
    auto existing = sessions_.find(sid);
    const auto lastSeq = existing == sessions_.end() ? std::nullopt : existing->second->lastSeq;
    auto plan = planNewMessage(store_, *encryption_, c, *update, lastSeq);
    if (plan.refetchSessions) sessionsSync_->invalidate();
    // Without the session's key nothing more happens; the refetch above brings the key.
    if (!plan.known) return;
    if (plan.touch) touchSessions({{sid, *plan.touch}});

    auto s = sessionSync(sid);
    s->sawOnRelay(update->message.message.localId);
    if (plan.direct) {
        std::vector<messages::NormalizedMessage> batch;
        batch.push_back(std::move(*plan.direct));
        enqueueMessages(s, std::move(batch));
        // lastSeq moves to the direct message's number as soon as it is queued, so a following
        // push at n+1 can go direct as well. Only the direct path caches the raw message.
        s->lastSeq = update->message.message.seq;
        if (options_.cache) options_.cache->putMessages(sid, {update->message.message});
        if (plan.invalidateGitStatus) invalidateGitStatus(sid);
    } else if (plan.refetchMessages) {
        s->messages->invalidate();
    }
    // Reached for every message whose key opened, and it refreshes messages and git status only
    // for a session the store holds after a start.
    onSessionVisible(sid);
}

void SyncEngine::handleDeleteSession(const std::string& sid) {
    // The store record goes first, then forgetSession drops the key, the cache entry, and the
    // timeline state.
    store_.deleteSession(sid);
    forgetSession(sid);
}

void SyncEngine::forgetSession(const std::string& sid) {
    encryption_->removeSessionEncryption(sid);
    if (options_.cache) options_.cache->removeSession(sid);
    if (hooks_.sessionDeleted) hooks_.sessionDeleted(sid);
    if (auto it = sessions_.find(sid); it != sessions_.end()) {
        // Queued sends are dropped before the timeline is stopped and erased.
        dropOutbox(*it->second, "its session is gone");
        it->second->stop();
        sessions_.erase(it);
    }
}

void SyncEngine::handleUpdateSession(const formats::UpdateContainer& c) {
    const auto update = formats::sessionUpdateOf(c);
    if (!update) return;
    auto result = applySessionUpdate(store_, *encryption_, c, *update);
    if (!result) return;
    // The store gets the whole decrypted record, while the cache gets only the encrypted parts
    // with their versions.
    applySessions({std::move(result->session)});
    if (options_.cache) {
        auto change = cacheChange(update->id, c);
        if (update->metadata && update->metadata->value)
            change.fields.push_back({"metadata", update->metadata->version, json::value(*update->metadata->value)});
        if (update->agentState) {
            const auto& v = update->agentState->value;
            // A null agent state is cached as null, so the cached copy is cleared too.
            change.fields.push_back(
                {"agentState", update->agentState->version, v ? json::value(*v) : json::value(nullptr)});
        }
        if (!change.fields.empty()) options_.cache->changeSession(std::move(change));
    }
    // Git status, the permission hook and the focus check follow only an agent-state part.
    if (!result->agentStateChanged) return;
    invalidateGitStatus(update->id);
    if (result->permission && hooks_.onPermissionRequested)
        hooks_.onPermissionRequested(update->id, result->permission->requestId, result->permission->tool,
                                     result->permission->arguments);
    // A session just taken over from the terminal is handled like one just opened, so its messages
    // and git status refresh.
    if (result->becameControlledByUser) onSessionVisible(update->id);
}

void SyncEngine::handleUpdateAccount(const formats::UpdateContainer& c) {
    auto result = applyAccountUpdate(state_.profile(), *encryption_, c);
    if (result.profile) state_.replaceProfile(*result.profile);
    // Pushed server settings go through the same merge and version check as a fetched copy.
    if (result.settings) acceptServerSettings(result.settings->value, result.settings->version);
}

void SyncEngine::handleUpdateMachine(const formats::UpdateContainer& c) {
    const auto update = formats::machineUpdateOf(c);
    if (!update) return;
    auto result = applyMachineUpdate(store_, *encryption_, c, *update);
    // A missing key refetches the machine list, and nothing is stored for the machine.
    if (result.refetchMachines) machinesSync_->invalidate();
    if (!result.machine) return;
    store_.applyMachines({std::move(*result.machine)}, false);
    if (options_.cache) {
        auto change = cacheChange(update->machineId, c);
        if (update->metadata && update->metadata->value)
            change.fields.push_back({"metadata", update->metadata->version, json::value(*update->metadata->value)});
        if (update->daemonState && update->daemonState->value)
            change.fields.push_back(
                {"daemonState", update->daemonState->version, json::value(*update->daemonState->value)});
        if (!change.fields.empty()) options_.cache->changeMachine(std::move(change));
    }
}

void SyncEngine::handleEphemeralUpdate(const json::value& data) {
    if (stopped_) return;
    const auto event = formats::parseEphemeralUpdate(data);
    if (!event) return;
    if (const auto* activity = std::get_if<formats::ActivityEvent>(&*event)) {
        // Session activity is collected and applied later by flushActivityUpdates, while machine
        // activity is applied at once.
        activity_->addUpdate(*activity);
    } else if (const auto* machine = std::get_if<formats::MachineActivityEvent>(&*event)) {
        if (auto m = applyMachineActivity(store_, *machine)) store_.applyMachines({std::move(*m)}, false);
    }
}

void SyncEngine::flushActivityUpdates(const ActivityUpdateAccumulator::Pending& updates) {
    if (stopped_) return;
    auto list = applySessionActivity(store_, updates);
    // An empty list, meaning no stored session was named, touches nothing.
    if (!list.empty()) touchSessions(list);
}

}  // namespace quorvel::sync
