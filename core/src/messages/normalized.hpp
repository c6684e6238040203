// One agent-session message after decryption, validation and normalisation:
// what the reducer consumes. Built by `normalizeRawMessage` (normalize.hpp).
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quorvel::messages {

namespace json = boost::json;

// A status event of the agent, shown in the conversation (or acted on, for "ready").
struct AgentEvent {
    enum class Type { Switch, Message, LimitReached, Ready };
    Type type = Type::Ready;
    std::string mode;     // Switch: "local" or "remote"
    std::string message;  // Message: the status line
    double endsAt = 0;    // LimitReached: seconds since the epoch

    json::object toJson() const;
    bool operator==(const AgentEvent&) const = default;
};

// How the agent side answered the permission of a call, carried by its result.
struct ResultPermissions {
    double date = 0;
    std::string result;  // "approved" or "denied"
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> decision;

    bool operator==(const ResultPermissions&) const = default;
};

enum class ItemType { Text, Thinking, ToolCall, ToolResult, Sidechain };

// One item of an agent message. Fields not used by the item's type stay empty.
struct NormalizedItem {
    ItemType type = ItemType::Text;
    std::string uuid;
    std::optional<std::string> parentUUID;  // null when absent; sidechain items carry none

    std::string text;  // Text: the text; Thinking: the thinking; Sidechain: the prompt

    // ToolCall
    std::string id;
    std::string name;
    std::optional<json::value> input;  // absent when the agent sent none
    std::optional<std::string> description;

    // ToolResult
    std::string toolUseId;
    std::optional<json::value> content;  // absent, null or any JSON value
    bool isError = false;
    std::optional<ResultPermissions> permissions;

    // Keys of the raw output-line item that the shapes do not declare, kept as sent.
    json::object extra;

    static NormalizedItem textual(ItemType type, std::string text, std::string uuid, std::optional<std::string> parent);
    static NormalizedItem toolCall(std::string callId, std::string name, std::optional<json::value> input,
                                   std::optional<std::string> description, std::string uuid,
                                   std::optional<std::string> parent);
    static NormalizedItem toolResult(std::string toolUseId, std::optional<json::value> content, bool isError,
                                     std::string uuid, std::optional<std::string> parent);
};

// The strings of an array already validated as an array of strings.
std::vector<std::string> stringsOf(const json::value& validated);

enum class Role { User, Agent, Event };

struct NormalizedMessage {
    std::string id;
    std::optional<std::string> localId;
    double createdAt = 0;
    Role role = Role::Agent;
    bool isSidechain = false;

    std::string text;                   // User: the text
    std::vector<NormalizedItem> items;  // Agent: the items, in order
    AgentEvent event;                   // Event: the event

    std::optional<json::object> meta;   // validated `MessageMeta`
    std::optional<json::object> usage;  // validated `UsageData` (Agent only)
};

// The wire form (lower camel case keys as the other peers write them), for
// fixtures, the testbed and debugging.
json::value toJson(const NormalizedMessage& m);
json::object toJson(const NormalizedItem& item);

}  // namespace quorvel::messages
