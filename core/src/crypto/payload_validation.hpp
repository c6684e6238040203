// The seam where decrypted session and machine payloads meet their schemas.
//
// SessionEncryption and MachineEncryption call the validator once for every
// decrypted payload of the three validated kinds and keep only what it
// returns: the value as it should be stored (fields outside the schema
// dropped), or absent to reject the payload (metadata then reads as absent,
// agent state as {}). Daemon state is never validated.
//
// The record schemas live outside crypto (formats::recordPayloadValidator) and
// are handed in through Encryption::create by whoever builds the account's
// encryption. Without one, `requireObjectPayload` stands in: every one of the
// three payloads is a JSON object, so anything else is rejected instead of
// being passed through unchecked.
#pragma once

#include <boost/json/value.hpp>

#include <functional>
#include <optional>

namespace quorvel::crypto {

enum class PayloadKind { SessionMetadata, AgentState, MachineMetadata };

using PayloadValidator = std::function<std::optional<boost::json::value>(PayloadKind, boost::json::value)>;

std::optional<boost::json::value> requireObjectPayload(PayloadKind kind, boost::json::value value);

}  // namespace quorvel::crypto
