// The four decrypted, versioned payloads of session and machine records.
//
// `Metadata`, `AgentState` and `MachineMetadata` are validated after
// decryption: fields outside the schema are dropped (so a write-back never
// carries them), and one violation anywhere rejects the payload. Here
// "nullable" record fields may be absent or null (`schema::nullish`), while
// "optional" ones may be absent but never null. `DaemonState` has no schema:
// whatever the daemon wrote is kept unchanged.
#pragma once

#include "crypto/payload_validation.hpp"
#include "schema/schema.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace quorvel::formats {

namespace json = boost::json;

const schema::Schema& metadataSchema();
const schema::Schema& agentStateSchema();
const schema::Schema& machineMetadataSchema();

// The real validator for the decryption seam; hand it to Encryption::create.
crypto::PayloadValidator recordPayloadValidator();

// The `DaemonState` fields the machine screen shows; each only when present
// with its type and not false-like (0, "", false).
struct DaemonStateView {
    std::optional<double> pid;
    std::optional<double> httpPort;
    std::optional<double> startTime;  // ms since the epoch
    std::optional<std::string> startedWithCliVersion;
};

DaemonStateView daemonStateView(const json::value& daemonState);

}  // namespace quorvel::formats
