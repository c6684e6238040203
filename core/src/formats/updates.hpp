// The shapes the relay server pushes over the realtime channel: persistent
// updates (`update` event, one container with the account's sequence number
// around one body) and transient events (`ephemeral`), plus the session message
// record shared by updates and the message list.
//
// Each parse validates against the schema first: one violation anywhere drops
// the whole payload (nothing is logged; the caller just ignores it), and keys
// the schema does not declare are dropped. The typed results carry what the
// sync engine acts on; the cleaned body stays available for the rest.
#pragma once

#include "crypto/message_record.hpp"
#include "schema/schema.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvel::formats {

namespace json = boost::json;

const schema::Schema& apiMessageSchema();
const schema::Schema& apiUpdateSchema();           // one update body, chosen by `t`
const schema::Schema& apiUpdateContainerSchema();  // {id, seq, body, createdAt}
const schema::Schema& apiEphemeralUpdateSchema();  // chosen by `type`
// A user's public profile with the viewer's relationship `status`.
const schema::Schema& userProfileSchema();

enum class UpdateKind {
    NewMessage,
    NewSession,
    DeleteSession,
    UpdateSession,
    UpdateAccount,
    UpdateMachine,
    NewArtifact,
    UpdateArtifact,
    DeleteArtifact,
    RelationshipUpdated,
    NewFeedPost,
    KvBatchUpdate,
};

std::string_view toString(UpdateKind kind);  // the wire tag, "new-message", ...

struct UpdateContainer {
    std::string id;
    std::int64_t seq = 0;
    std::int64_t createdAt = 0;
    UpdateKind kind = UpdateKind::NewMessage;
    json::object body;  // the cleaned body, `t` included
};

struct ApiMessage {
    crypto::ServerMessage message;  // content is {"t":"encrypted","c":...}
    std::int64_t updatedAt = 0;
};

struct NewMessageUpdate {
    std::string sid;
    ApiMessage message;
};

// A versioned encrypted payload; `value` is absent only where the wire allows
// null (agent state, settings).
struct VersionedValue {
    std::int64_t version = 0;
    std::optional<std::string> value;
};

struct SessionUpdate {
    std::string id;
    std::optional<VersionedValue> metadata;    // absent and null alike: unchanged
    std::optional<VersionedValue> agentState;
};

struct MachineUpdate {
    std::string machineId;
    std::optional<VersionedValue> metadata;
    std::optional<VersionedValue> daemonState;
    std::optional<bool> active;
    std::optional<std::int64_t> activeAt;
};

struct ActivityEvent {
    std::string id;  // session id
    bool active = false;
    std::int64_t activeAt = 0;
    bool thinking = false;
};

struct UsageEvent {  // accepted, not acted on
    std::string id;
    std::string key;
    std::int64_t timestamp = 0;
};

struct MachineActivityEvent {
    std::string id;  // machine id
    bool active = false;
    std::int64_t activeAt = 0;
};

using EphemeralEvent = std::variant<ActivityEvent, UsageEvent, MachineActivityEvent>;

// Validation plus typing. `decode...` start from the event's JSON text, and
// malformed JSON reads as invalid like any other violation.
std::optional<UpdateContainer> parseUpdateContainer(const json::value& value);
std::optional<UpdateContainer> decodeUpdateContainer(std::string_view text);
std::optional<ApiMessage> parseApiMessage(const json::value& value);

// One page of a session's messages as `GET /v3/sessions/:id/messages` answers.
// Absent when the answer is not such a page; messages that fail their schema
// are left out one by one.
struct MessagesPage {
    std::vector<crypto::ServerMessage> messages;
    bool hasMore = false;
};
std::optional<MessagesPage> decodeMessagesPage(std::string_view text);
std::optional<EphemeralEvent> parseEphemeralUpdate(const json::value& value);
std::optional<EphemeralEvent> decodeEphemeralUpdate(std::string_view text);

// Typed views of a validated container's body; nothing when the kind differs.
std::optional<NewMessageUpdate> newMessageOf(const UpdateContainer& update);
std::optional<SessionUpdate> sessionUpdateOf(const UpdateContainer& update);
std::optional<MachineUpdate> machineUpdateOf(const UpdateContainer& update);

}  // namespace quorvel::formats
