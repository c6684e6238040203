// Builds the displayed conversation of one agent session from its normalised
// messages and its current `AgentState`. Incremental: each call takes a batch,
// updates the state in place and returns only the messages it created or
// changed; the cost of a call follows the batch, not the history.
//
// Pure apart from the state it is given: the clock and the display-id source
// are parameters (`ReducerEnv`), so a run is reproducible.
#pragma once

#include "messages/agent_state.hpp"
#include "messages/normalized.hpp"
#include "messages/tracer.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::messages {

enum class ToolState { Running, Completed, Error };
std::string_view toString(ToolState s);

struct ToolPermission {
    std::string id;
    PermissionStatus status = PermissionStatus::Pending;
    std::optional<std::string> reason;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> decision;
    std::optional<double> date;  // only when the answer came with the tool result

    bool operator==(const ToolPermission&) const = default;
};

struct ToolCall {
    std::string name;
    ToolState state = ToolState::Running;
    std::optional<json::value> input;
    double createdAt = 0;
    std::optional<double> startedAt;
    std::optional<double> completedAt;
    std::optional<std::string> description;
    std::optional<json::value> result;  // absent until known
    std::optional<ToolPermission> permission;
};

// One displayed conversation entry. Children (a sub-agent's conversation under
// the tool call that started it) are shared, immutable snapshots.
struct Message {
    enum class Kind { UserText, AgentText, ToolCall, AgentEvent };
    Kind kind = Kind::AgentText;
    std::string id;
    double createdAt = 0;
    std::string text;                        // UserText, AgentText
    std::optional<std::string> displayText;  // UserText, when the meta has a non-empty one
    bool pending = false;                    // UserText: sent from here, not yet accepted by the relay
    bool isThinking = false;                 // AgentText
    std::optional<messages::ToolCall> tool;  // ToolCall
    std::vector<std::shared_ptr<const Message>> children;  // ToolCall, oldest first
    std::optional<messages::AgentEvent> event;             // AgentEvent
    std::optional<json::object> meta;
};

// Wire form with `kind`, `localId` null and children nested.
// `workingDir` is the session's folder: tool calls carry the catalogue's view of
// them ("presentation"), whose titles show paths relative to it.
json::value toJson(const Message& m, const std::optional<std::string>& workingDir = std::nullopt);
json::object toJson(const ToolCall& t);
// A tool call that was `before` and is now `after`, as its own fields with
// `childrenUpserts` in place of `children`: the children that are new or
// changed, by id, each whole or (a nested sub-agent) in this form again. Held
// `before` and merged by id, it gives `toJson(after)`. None when `after` is not
// a later state of `before` (not both tool calls of one id, or children that
// do not start with the earlier ones).
std::optional<json::object> toJsonChange(const Message& before, const Message& after,
                                         const std::optional<std::string>& workingDir = std::nullopt);

struct TodoSnapshot {
    json::value todos;
    double timestamp = 0;
};

struct UsageSnapshot {
    double inputTokens = 0;
    double outputTokens = 0;
    double cacheCreation = 0;
    double cacheRead = 0;
    double contextSize = 0;
    double timestamp = 0;
};

// The reducer's own record of one displayed message.
struct ReducerMessage {
    std::string id;
    std::optional<std::string> realID;  // the normalised message it came from; none for AgentState placeholders
    bool fromUser = false;
    double createdAt = 0;
    std::optional<std::string> text;
    bool isThinking = false;
    std::optional<ToolCall> tool;
    std::optional<AgentEvent> event;
    std::optional<json::object> meta;
    std::uint64_t seq = 0;    // creation order
    bool isChild = false;     // part of a sub-agent conversation
    int depth = 0;            // nesting below the main conversation
    std::optional<std::string> sidechainId;  // children: the sub-conversation holding it

    // The last conversion of a child, shared by every emission of its parent until
    // the child changes; `height` is the depth of its own tree.
    std::shared_ptr<const Message> snapshot;
    int height = 1;
    bool converting = false;
};

struct PermissionEntry {
    std::string tool;
    std::optional<json::value> arguments;
    double createdAt = 0;
    std::optional<double> completedAt;
    PermissionStatus status = PermissionStatus::Pending;
    std::optional<std::string> reason;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> decision;
};

struct ReducerState {
    std::unordered_map<std::string, std::string> toolIdToMessageId;
    std::unordered_map<std::string, std::string> sidechainToolIdToMessageId;
    std::unordered_map<std::string, PermissionEntry> permissions;
    std::unordered_map<std::string, ReducerMessage> messages;
    std::unordered_map<std::string, std::string> localIds;
    std::unordered_map<std::string, std::string> messageIds;
    // Sidechain id -> its messages in order. They point into `messages`, whose
    // nodes never move or go away; that is why the state cannot be copied.
    std::unordered_map<std::string, std::vector<ReducerMessage*>> sidechains;
    TracerState tracerState;
    std::optional<TodoSnapshot> latestTodos;
    std::optional<UsageSnapshot> latestUsage;

    // Indexes that keep every step independent of the history's length.
    std::uint64_t nextSeq = 0;
    std::unordered_map<std::string, std::map<std::uint64_t, std::string>> toolMessagesByRealId;
    // Answered requests whose tool calls the last run touched: the next run with
    // an unchanged agent state looks at these again, and only these.
    std::unordered_set<std::string> permissionRecheck;

    ReducerState() = default;
    ReducerState(ReducerState&&) = default;
    ReducerState& operator=(ReducerState&&) = default;
    ReducerState(const ReducerState&) = delete;
    ReducerState& operator=(const ReducerState&) = delete;
};

struct ReducerResult {
    std::vector<std::shared_ptr<const Message>> messages;  // created or changed, in marking order
    std::optional<json::value> todos;                      // whenever there is a to-do list
    std::optional<UsageSnapshot> usage;                    // timestamp not meaningful here
    bool hasReadyEvent = false;
};

struct ReducerEnv {
    std::function<double()> now;               // milliseconds since the epoch
    std::function<std::string()> newId;        // display ids
};

// The wall clock and random base-36 ids of up to 13 characters.
const ReducerEnv& systemReducerEnv();

// Sub-agent conversations nested deeper than this are cut (the deepest levels
// are left out), so that nothing that walks a message tree (here, in the bridge
// or in the UI) can run out of stack.
inline constexpr int kMaxChildDepth = 64;

ReducerState createReducer();

ReducerResult reducer(ReducerState& state, std::vector<NormalizedMessage> batch, const AgentState* agentState,
                      const ReducerEnv& env = systemReducerEnv());
// The same, told whether `agentState` differs from the one of the previous
// run: an unchanged state costs its pending requests and the batch's calls,
// not a walk over every answered request.
ReducerResult reducer(ReducerState& state, std::vector<NormalizedMessage> batch, const AgentState* agentState,
                      bool agentStateChanged, const ReducerEnv& env = systemReducerEnv());

std::optional<AgentEvent> parseMessageAsEvent(const NormalizedMessage& m);

}  // namespace quorvel::messages
