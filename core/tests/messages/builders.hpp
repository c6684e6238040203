// Terse builders of normalised messages for reducer tests.
#pragma once

#include "messages/agent_state.hpp"
#include "messages/normalized.hpp"

#include <boost/json.hpp>

#include <string>

namespace quorvel::messages::testing {

inline NormalizedMessage agentMsg(std::string id, double t, std::vector<NormalizedItem> items, bool sidechain = false) {
    NormalizedMessage m;
    m.id = std::move(id);
    m.createdAt = t;
    m.role = Role::Agent;
    m.items = std::move(items);
    m.isSidechain = sidechain;
    return m;
}

inline NormalizedMessage userMsg(std::string id, double t, std::string text, std::optional<std::string> localId = {}) {
    NormalizedMessage m;
    m.id = std::move(id);
    m.createdAt = t;
    m.role = Role::User;
    m.text = std::move(text);
    m.localId = std::move(localId);
    return m;
}

inline NormalizedMessage eventMsg(std::string id, double t, AgentEvent e) {
    NormalizedMessage m;
    m.id = std::move(id);
    m.createdAt = t;
    m.role = Role::Event;
    m.event = std::move(e);
    return m;
}

inline AgentEvent statusLine(std::string text) {
    AgentEvent e;
    e.type = AgentEvent::Type::Message;
    e.message = std::move(text);
    return e;
}

inline NormalizedItem text(std::string t, std::string uuid = "", std::optional<std::string> parent = {}) {
    NormalizedItem it;
    it.type = ItemType::Text;
    it.text = std::move(t);
    it.uuid = std::move(uuid);
    it.parentUUID = std::move(parent);
    return it;
}

inline NormalizedItem thinking(std::string t) {
    NormalizedItem it = text(std::move(t));
    it.type = ItemType::Thinking;
    return it;
}

inline NormalizedItem call(std::string id, std::string name, const char* input = "{}", std::string uuid = "",
                           std::optional<std::string> parent = {}) {
    NormalizedItem it;
    it.type = ItemType::ToolCall;
    it.id = std::move(id);
    it.name = std::move(name);
    it.input = json::parse(input);
    it.uuid = std::move(uuid);
    it.parentUUID = std::move(parent);
    return it;
}

inline NormalizedItem result(std::string toolUseId, json::value content, bool isError = false, std::string uuid = "",
                             std::optional<std::string> parent = {}) {
    NormalizedItem it;
    it.type = ItemType::ToolResult;
    it.toolUseId = std::move(toolUseId);
    it.content = std::move(content);
    it.isError = isError;
    it.uuid = std::move(uuid);
    it.parentUUID = std::move(parent);
    return it;
}

inline NormalizedItem sidechainPrompt(std::string prompt, std::string uuid) {
    NormalizedItem it;
    it.type = ItemType::Sidechain;
    it.text = std::move(prompt);
    it.uuid = std::move(uuid);
    return it;
}

inline AgentState agentState(const char* json) { return parseAgentState(json::parse(json)); }

}  // namespace quorvel::messages::testing
