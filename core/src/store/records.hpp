// The records of the local store: sessions and machines as the client holds
// them (decrypted payloads as validated JSON, typed fields, and every further
// server field carried along untouched), feed items, and the session-list rows.
#pragma once

#include "messages/reducer.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::store {

namespace json = boost::json;

// "default", "acceptEdits", "bypassPermissions", "plan", "read-only", "safe-yolo", "yolo".
bool isPermissionMode(std::string_view mode);

// What session and machine records share.
struct ServerRecord {
    std::string id;
    std::int64_t seq = 0;
    double createdAt = 0;
    double updatedAt = 0;
    bool active = false;  // the session's process / the machine's daemon is alive
    double activeAt = 0;  // last time it was seen alive
    std::optional<json::value> metadata;  // decrypted; absent when unknown or undecryptable
    std::int64_t metadataVersion = 0;
    json::object extra;  // server fields the client does not read, kept as sent
};

struct Session : ServerRecord {
    std::optional<json::value> agentState;  // decrypted `AgentState` (possibly empty); absent when unknown
    std::int64_t agentStateVersion = 0;
    std::optional<std::string> dataEncryptionKey;
    bool thinking = false;
    double thinkingAt = 0;
    std::optional<std::string> draft;
    // Absent only on records on their way in; the store always sets one.
    std::optional<std::string> permissionMode;
    std::optional<std::string> modelMode;
    std::optional<messages::UsageSnapshot> latestUsage;
    std::optional<json::value> todos;

    // "online" while active, else the time it was last seen alive.
    json::value presence() const;
    // The metadata declares an enabled sandbox.
    bool hasSandbox() const;
    const json::value* metadataField(std::string_view name) const;

    // Lenient: fields of the wrong type read as their defaults; unknown keys go to `extra`.
    static Session fromJson(const json::object& object);
};

json::object toJson(const Session& s);
// Only the fields that move with activity and the conversation (seq, times,
// activity, thinking, presence, usage, to-dos).
json::object activityJson(const Session& s);

using SessionMap = std::map<std::string, Session, std::less<>>;

struct Machine : ServerRecord {
    std::optional<json::value> daemonState;
    std::int64_t daemonStateVersion = 0;  // 0 when unknown

    static Machine fromJson(const json::object& object);
};

json::object toJson(const Machine& m);

using MachineMap = std::map<std::string, Machine, std::less<>>;

struct FeedItem {
    std::string id;
    json::value body;
    std::string cursor;
    double createdAt = 0;
    std::optional<std::string> repeatKey;
    std::int64_t counter = 0;

    // Lenient like the records above; nullopt without an id or cursor.
    static std::optional<FeedItem> fromJson(const json::object& object);
};

json::object toJson(const FeedItem& item);
// The cursor's characters from the third on as a decimal number (0 when they are not one).
std::int64_t cursorCounter(std::string_view cursor);

// The flat list: "online", the active sessions, "offline", the inactive ones.
struct FlatListEntry {
    bool separator = false;
    std::string value;  // "online"/"offline" for separators, else the session id
    bool operator==(const FlatListEntry&) const = default;
};
using SessionsData = std::vector<FlatListEntry>;

// One row of the grouped list.
struct ListViewItem {
    enum class Type { ActiveSessions, Header, Session };
    Type type = Type::Session;
    std::vector<std::string> sessionIds;  // ActiveSessions
    std::string title;                    // Header
    std::string sessionId;                // Session
    bool operator==(const ListViewItem&) const = default;
};
using SessionListViewData = std::vector<ListViewItem>;

// Sessions reach the UI by id; the rows name them.
json::value toJson(const FlatListEntry& entry);
json::value toJson(const ListViewItem& item);
json::array toJson(const SessionsData& data);
json::array toJson(const SessionListViewData& data);

}  // namespace quorvel::store
