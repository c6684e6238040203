// The parts of a session's decrypted `AgentState` that the message reducer reads:
// pending and answered permission requests, typed from a payload that passed
// the record schema; a payload that violates it reads as the empty state.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvel::messages {

namespace json = boost::json;

enum class PermissionStatus { Pending, Approved, Denied, Canceled };

std::string_view toString(PermissionStatus s);

struct PendingRequest {
    std::string tool;
    std::optional<json::value> arguments;
    std::optional<double> createdAt;
};

struct CompletedRequest {
    std::string tool;
    std::optional<json::value> arguments;
    std::optional<double> createdAt;
    std::optional<double> completedAt;
    PermissionStatus status = PermissionStatus::Denied;  // never Pending
    std::optional<std::string> reason;
    std::optional<std::string> mode;
    std::optional<std::vector<std::string>> allowedTools;
    std::optional<std::string> decision;
};

struct AgentState {
    std::optional<bool> controlledByUser;  // absent and null both read as nothing
    // In the order the writer put them into the maps.
    std::vector<std::pair<std::string, PendingRequest>> requests;
    std::vector<std::pair<std::string, CompletedRequest>> completedRequests;
    // Request id -> its place in `completedRequests`.
    std::unordered_map<std::string, std::size_t> completedIndex;
};

// Never fails: anything invalid gives the empty state.
AgentState parseAgentState(const json::value& decrypted);

}  // namespace quorvel::messages
