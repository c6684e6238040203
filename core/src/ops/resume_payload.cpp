/*
 * Builds the payload a machine needs to resume a session from the session's plaintext metadata and
 * the account's encryption. Null comes back when the session has no machine id, is archived, has a
 * flavor other than claude or codex, lacks that flavor's provider session id, or has no session
 * encryption.
 */
#include "ops/resume_payload.hpp"

#include "encoding/base64.hpp"
#include "ops/json_fields.hpp"

namespace quorvel::ops {

std::optional<std::string> resumeMachineId(const ResumableSession& session) {
    auto id = stringField(&session.metadata, "machineId");
    // An empty machineId counts as absent.
    return id && !id->empty() ? id : std::nullopt;
}

std::optional<json::object> buildResumeSessionPayload(const ResumableSession& session,
                                                      const crypto::Encryption& encryption) {
    const auto* m = &session.metadata;
    if (!resumeMachineId(session) || stringField(m, "lifecycleState") == "archived") return std::nullopt;
    const auto flavor = stringField(m, "flavor");
    if (flavor != "claude" && flavor != "codex") return std::nullopt;
    const auto providerSessionId = stringField(m, *flavor == "claude" ? "claudeSessionId" : "codexSessionId");
    if (!providerSessionId) return std::nullopt;
    auto sessionEncryption = encryption.getSessionEncryption(session.id);
    if (!sessionEncryption) return std::nullopt;

    // The session's data key is used when it has one, else the legacy secret; encryptionVariant
    // records which was used.
    const crypto::Key key = session.dataKey ? *session.dataKey : encryption.getLegacySecret();
    json::object record{{"id", session.id},
                        {"seq", session.seq},
                        {"metadata", sessionEncryption->encryptMetadata(session.metadata)},
                        {"metadataVersion", session.metadataVersion},
                        {"agentState", sessionEncryption->encryptAgentState(session.agentState)},
                        {"agentStateVersion", session.agentStateVersion},
                        {"encryptionKey", encoding::encodeBase64(key.bytes())},
                        {"encryptionVariant", session.dataKey ? "dataKey" : "legacy"}};
    json::object payload{{"flavor", *flavor}, {"providerSessionId", *providerSessionId}};
    if (*flavor == "codex") {
        // providerConversationId is added only for codex, and only when the metadata has one.
        if (auto conversation = stringField(m, "codexConversationId")) payload["providerConversationId"] = *conversation;
    }
    payload["session"] = std::move(record);
    return payload;
}

}  // namespace quorvel::ops
