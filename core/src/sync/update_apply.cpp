/*
 * Works out each pushed update as a function of the store, the account's keys and the update
 * container, with no side effects. A missing session or machine key turns into a refetch flag
 * instead of a record. Readable parts are decrypted with the record's own encryption, and times
 * and seq numbers come from the container. The caller applies the returned records and flags.
 */
#include "sync/update_apply.hpp"

#include "encoding/json_fields.hpp"
#include "messages/normalize.hpp"

namespace quorvel::sync {

namespace {

using encoding::stringField;
using encoding::wholeField;

// Only a JSON true counts. Absent, null, or the string "true" are all false.
bool truthy(const json::value* v) { return v && v->is_bool() && v->as_bool(); }

// Whether a decrypted agent state marks the session as driven from the terminal.
bool controlledByUser(const std::optional<json::value>& agentState) {
    const auto* o = agentState ? agentState->if_object() : nullptr;
    return o && truthy(o->if_contains("controlledByUser"));
}

// Gives the agent state's requests object, or null when the state is absent or any level is not an
// object.
const json::object* pendingRequests(const std::optional<json::value>& agentState) {
    const auto* o = agentState ? agentState->if_object() : nullptr;
    const auto* r = o ? o->if_contains("requests") : nullptr;
    return r ? r->if_object() : nullptr;
}

}  // namespace

// Reads content.type and content.data. Records of type acp and codex signal through data.type, and
// session records through data.ev.t. For example,
// {content:{type:"session",data:{ev:{t:"turn-start"}}}} gives 1, and any other shape gives 0.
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

NewMessagePlan planNewMessage(const store::Store& store, const crypto::Encryption& encryption,
                              const formats::UpdateContainer& c, const formats::NewMessageUpdate& update,
                              std::optional<std::int64_t> lastSeq) {
    NewMessagePlan plan;
    const auto& sid = update.sid;
    auto enc = encryption.getSessionEncryption(sid);
    if (!enc) {
        // A session this client has not fetched yet: the list brings its key.
        plan.refetchSessions = true;
        return plan;
    }
    // Set as soon as the key is found, even if this message then fails to decrypt.
    plan.known = true;
    const auto& message = update.message.message;
    const auto decrypted = enc->decryptMessage(message);
    std::optional<messages::NormalizedMessage> normalized;
    int boundary = 0;
    // A message that does not decrypt or has no content gives no normalized entry, so it falls to
    // the refetch branch below.
    if (decrypted && decrypted->content) {
        normalized = messages::normalizeRawMessage(decrypted->id, decrypted->localId,
                                                   static_cast<double>(decrypted->createdAt), *decrypted->content);
        boundary = turnBoundary(*decrypted->content);
    }
    // A session whose key is known but which the store lacks gets no touch; the session list is
    // asked for instead.
    if (store.session(sid)) {
        store::SessionTouch touch;
        touch.updatedAt = static_cast<double>(c.createdAt);
        touch.seq = c.seq;
        // thinking moves only on a boundary: a start sets it true, an end sets it false, and
        // otherwise it is left as it was.
        if (boundary != 0) touch.thinking = boundary > 0;
        plan.touch = touch;
    } else {
        plan.refetchSessions = true;
    }
    // A message goes direct only when its number is exactly one past the timeline's. With lastSeq
    // 41, a message at 42 goes direct; a message at 43, or any message when lastSeq is absent,
    // makes the timeline refetch.
    if (normalized && lastSeq && message.seq == *lastSeq + 1) {
        const bool toolResult = normalized->role == messages::Role::Agent && !normalized->items.empty() &&
                                normalized->items.front().type == messages::ItemType::ToolResult;
        // Git status is flagged only when the first item is a tool result whose call the store
        // marks as mutable.
        plan.invalidateGitStatus = toolResult && store.isMutableToolCall(sid, normalized->items.front().toolUseId);
        plan.direct = std::move(normalized);
    } else {
        plan.refetchMessages = true;
    }
    return plan;
}

std::optional<SessionUpdateResult> applySessionUpdate(const store::Store& store, const crypto::Encryption& encryption,
                                                      const formats::UpdateContainer& c,
                                                      const formats::SessionUpdate& update) {
    const auto* stored = store.session(update.id);
    auto enc = encryption.getSessionEncryption(update.id);
    // Both the stored record and its key are required; without either, the update is dropped.
    if (!stored || !enc) return std::nullopt;
    SessionUpdateResult result;
    result.session = *stored;
    auto& s = result.session;
    // Taken before the update is applied, so the result reports only a false-to-true change.
    const bool previousControlled = controlledByUser(s.agentState);
    if (update.agentState) {
        const auto& v = update.agentState->value;
        // An update with a null value still replaces the state and its version, with no envelope
        // passed to decryption.
        s.agentState = enc->decryptAgentState(update.agentState->version,
                                              v ? std::optional<std::string_view>(*v) : std::nullopt);
        s.agentStateVersion = update.agentState->version;
    }
    // Metadata changes only when a value came along; a null value leaves the stored metadata as it
    // was.
    if (update.metadata && update.metadata->value) {
        s.metadata = enc->decryptMetadata(update.metadata->version, *update.metadata->value);
        s.metadataVersion = update.metadata->version;
    }
    s.updatedAt = static_cast<double>(c.createdAt);
    s.seq = c.seq;
    // Without an agent-state part the result stops here, with agentStateChanged false and no
    // permission.
    if (!update.agentState) return result;
    result.agentStateChanged = true;
    if (const auto* requests = pendingRequests(s.agentState); requests && !requests->empty()) {
        // Only the first entry in the requests object is reported. Its tool defaults to an empty
        // string, and missing arguments become null.
        const auto& [requestId, request] = *requests->begin();
        const auto* r = request.if_object();
        const auto* args = r ? r->if_contains("arguments") : nullptr;
        result.permission = PermissionRequest{std::string(requestId),
                                              (r ? stringField(*r, "tool") : std::nullopt).value_or(""),
                                              args ? *args : json::value(nullptr)};
    }
    result.becameControlledByUser = !previousControlled && controlledByUser(s.agentState);
    return result;
}

MachineUpdateResult applyMachineUpdate(const store::Store& store, const crypto::Encryption& encryption,
                                       const formats::UpdateContainer& c, const formats::MachineUpdate& update) {
    MachineUpdateResult result;
    auto enc = encryption.getMachineEncryption(update.machineId);
    if (!enc) {
        // A machine this client has not listed yet: the list brings its key.
        result.refetchMachines = true;
        return result;
    }
    const auto* stored = store.machine(update.machineId);
    store::Machine m;
    // Starts from the stored record so fields the update leaves out keep their values. An unknown
    // machine starts empty and takes createdAt from the update.
    if (stored) m = *stored;
    m.id = update.machineId;
    m.seq = c.seq;
    m.createdAt = stored ? stored->createdAt : static_cast<double>(c.createdAt);
    m.updatedAt = static_cast<double>(c.createdAt);
    // An absent active counts as active, and an absent activeAt falls back to the update's own
    // time.
    m.active = update.active.value_or(true);
    m.activeAt = static_cast<double>(update.activeAt.value_or(c.createdAt));
    if (update.metadata && update.metadata->value) {
        m.metadata = enc->decryptMetadata(update.metadata->version, *update.metadata->value);
        m.metadataVersion = update.metadata->version;
    }
    if (update.daemonState && update.daemonState->value) {
        m.daemonState = enc->decryptDaemonState(update.daemonState->version, *update.daemonState->value);
        m.daemonStateVersion = update.daemonState->version;
    }
    result.machine = std::move(m);
    return result;
}

AccountUpdateResult applyAccountUpdate(const settings::Profile& current, const crypto::Encryption& encryption,
                                       const formats::UpdateContainer& c) {
    AccountUpdateResult result;
    const auto& b = c.body;
    settings::Profile profile = current;
    bool profileChanged = false;
    // Each listed key present in the body, even as null, replaces the profile field; the timestamp
    // is then stamped with the update's time.
    for (const char* key : {"firstName", "lastName", "avatar", "github"}) {
        if (const auto* v = b.if_contains(key)) {
            profile[key] = *v;
            profileChanged = true;
        }
    }
    if (profileChanged) {
        profile["timestamp"] = c.createdAt;
        result.profile = std::move(profile);
    }
    const auto* settingsValue = b.if_contains("settings");
    const auto* so = settingsValue ? settingsValue->if_object() : nullptr;
    const auto value = so ? stringField(*so, "value") : std::nullopt;
    // Settings need settings.value to be a string. An unreadable envelope leaves settings unset,
    // and a missing version reads as 0.
    if (!value) return result;
    if (auto decrypted = encryption.decryptRaw(*value))
        result.settings = ServerSettings{std::move(*decrypted), wholeField(*so, "version").value_or(0)};
    return result;
}

std::vector<std::pair<std::string, store::SessionTouch>> applySessionActivity(
    const store::Store& store, const std::map<std::string, formats::ActivityEvent>& updates) {
    std::vector<std::pair<std::string, store::SessionTouch>> list;
    for (const auto& [id, e] : updates) {
        // Sessions the store does not hold are dropped, and thinkingAt takes the same time as
        // activeAt.
        if (!store.session(id)) continue;
        store::SessionTouch touch;
        touch.active = e.active;
        touch.activeAt = static_cast<double>(e.activeAt);
        touch.thinking = e.thinking;
        touch.thinkingAt = static_cast<double>(e.activeAt);
        list.emplace_back(id, touch);
    }
    return list;
}

std::optional<store::Machine> applyMachineActivity(const store::Store& store, const formats::MachineActivityEvent& event) {
    const auto* stored = store.machine(event.id);
    // Activity for a machine the store does not hold is ignored rather than creating a record.
    if (!stored) return std::nullopt;
    store::Machine m = *stored;
    m.active = event.active;
    m.activeAt = static_cast<double>(event.activeAt);
    return m;
}

}  // namespace quorvel::sync
