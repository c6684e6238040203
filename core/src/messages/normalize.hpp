// Raw agent records (what the command-line tool and clients store, decrypted)
// turned into `NormalizedMessage`s. Pure: the result depends only on the
// arguments and on the session-protocol switch.
#pragma once

#include "crypto/message_record.hpp"
#include "messages/normalized.hpp"
#include "schema/schema.hpp"

#include <optional>
#include <span>
#include <vector>
#include <string>
#include <string_view>

namespace quorvel::messages {

// The validator of a decrypted record, usable on its own. `normalizeRawMessage`
// applies it after its rewrite step (older item shapes, bare session envelopes),
// so on its own it rejects a bare envelope that normalisation accepts.
const schema::Schema& rawRecordSchema();
const schema::Schema& messageMetaSchema();
const schema::Schema& agentEventSchema();

// ENABLE_SESSION_PROTOCOL_SEND, read from the environment on every call:
// on for "1", "true" or "yes" (any case), off otherwise and when unset.
bool sessionProtocolSendEnabled();

struct NormalizeOptions {
    bool sessionProtocolSend = false;
};

// One record to at most one message. `raw` is null when decryption failed.
// Invalid or empty records yield nothing; this never throws for bad input.
std::optional<NormalizedMessage> normalizeRawMessage(std::string_view id, std::optional<std::string> localId,
                                                     double createdAt, const json::value& raw,
                                                     const NormalizeOptions& options);
// The same, with the switch read from the environment.
std::optional<NormalizedMessage> normalizeRawMessage(std::string_view id, std::optional<std::string> localId,
                                                     double createdAt, const json::value& raw);

// Opened records of one fetch, in order, to messages; records that did not
// open or do not normalise are left out. The switch is read once for all.
std::vector<NormalizedMessage> normalizeMessages(std::span<const crypto::DecryptedMessage> records);

// An `AgentEvent` from its validated JSON form.
std::optional<AgentEvent> parseAgentEvent(const json::value& v);

}  // namespace quorvel::messages
