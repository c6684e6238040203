// The payload that lets a machine resume an ended session: the agent's own
// session id and the session record with its key.
#pragma once

#include "crypto/encryption.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::ops {

namespace json = boost::json;

struct ResumableSession {
    std::string id;
    std::int64_t seq = 0;
    json::object metadata;  // decrypted
    std::int64_t metadataVersion = 0;
    json::value agentState;  // decrypted
    std::int64_t agentStateVersion = 0;
    std::optional<crypto::Key> dataKey;  // absent: a legacy session
};

// Null unless the metadata names a machine, the session is not archived, its
// flavor is "claude" or "codex" and the agent's session id for it is present.
// The metadata and agent state travel sealed with the session's encryption.
std::optional<json::object> buildResumeSessionPayload(const ResumableSession& session,
                                                      const crypto::Encryption& encryption);
// The machine the payload is for (the metadata's `machineId`).
std::optional<std::string> resumeMachineId(const ResumableSession& session);

}  // namespace quorvel::ops
