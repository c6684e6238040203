// Links the messages of sub-agent conversations to the "Task" call that started
// them. Sub-agent messages arrive as ordinary messages marked as sidechain,
// chained to each other by the uuid/parentUUID of their first item and to the
// Task call by its prompt; a message whose parent has not arrived yet is held
// until it does.
#pragma once

#include "messages/normalized.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvel::messages {

struct TaskTool {
    std::string messageId;
    std::string prompt;
};

struct TracerState {
    std::unordered_map<std::string, TaskTool> taskTools;                // message id -> its Task call
    std::unordered_map<std::string, std::string> promptToTaskId;        // Task prompt -> message id
    std::unordered_map<std::string, std::string> uuidToSidechainId;     // item uuid -> sidechain id
    std::unordered_map<std::string, std::string> toolCallToMessageId;   // call id -> message id
    std::unordered_map<std::string, std::vector<NormalizedMessage>> orphanMessages;  // awaited parent uuid -> held
    std::unordered_set<std::string> processedIds;
};

struct TracedMessage {
    NormalizedMessage message;
    std::optional<std::string> sidechainId;  // set for sub-agent messages
};

TracerState createTracer();

// The batch minus messages already traced or held back, plus held messages this
// batch released. Iterative: a chain of any length is released without recursion.
std::vector<TracedMessage> traceMessages(TracerState& state, std::vector<NormalizedMessage> batch);

// 8-4-4-4-12 hexadecimal digits, version 1 to 5, variant 8, 9, a or b.
bool isUuid(std::string_view s);

}  // namespace quorvel::messages
