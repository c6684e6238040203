// Terse builders of normalised messages for reducer tests.
#pragma once

#include "messages/agent_state.hpp"
#include "messages/normalized.hpp"

#include <boost/json.hpp>

#include <string>

namespace quorvel::messages::testing {

// Builds an agent-role message from its items; sidechain sets isSidechain.
inline NormalizedMessage agentMsg(std::string id, double t, std::vector<NormalizedItem> items, bool sidechain = false) {
    NormalizedMessage m;
    m.id = std::move(id);
    m.createdAt = t;
    m.role = Role::Agent;
    m.items = std::move(items);
    m.isSidechain = sidechain;
    return m;
}

// Builds a user-role message carrying plain text and an optional local id.
inline NormalizedMessage userMsg(std::string id, double t, std::string text, std::optional<std::string> localId = {}) {
    NormalizedMessage m;
    m.id = std::move(id);
    m.createdAt = t;
    m.role = Role::User;
    m.text = std::move(text);
    m.localId = std::move(localId);
    return m;
}

// Builds an event-role message wrapping the given AgentEvent.
inline NormalizedMessage eventMsg(std::string id, double t, AgentEvent e) {
    NormalizedMessage m;
    m.id = std::move(id);
    m.createdAt = t;
    m.role = Role::Event;
    m.event = std::move(e);
    return m;
}

// An AgentEvent of type Message carrying the given text.
inline AgentEvent statusLine(std::string text) {
    AgentEvent e;
    e.type = AgentEvent::Type::Message;
    e.message = std::move(text);
    return e;
}

// A text item. The uuid defaults to empty and the parent to absent.
inline NormalizedItem text(std::string t, std::string uuid = "", std::optional<std::string> parent = {}) {
    return NormalizedItem::textual(ItemType::Text, std::move(t), std::move(uuid), std::move(parent));
}

inline NormalizedItem thinking(std::string t) { return NormalizedItem::textual(ItemType::Thinking, std::move(t), "", {}); }

// A tool call item. input is parsed as JSON, so it must be valid JSON text; it defaults to an
// empty object. The fourth toolCall argument is always nullopt.
inline NormalizedItem call(std::string id, std::string name, const char* input = "{}", std::string uuid = "",
                           std::optional<std::string> parent = {}) {
    return NormalizedItem::toolCall(std::move(id), std::move(name), json::parse(input), std::nullopt, std::move(uuid),
                                    std::move(parent));
}

// A tool result item tied to toolUseId, with the given content and error flag.
inline NormalizedItem result(std::string toolUseId, json::value content, bool isError = false, std::string uuid = "",
                             std::optional<std::string> parent = {}) {
    return NormalizedItem::toolResult(std::move(toolUseId), std::move(content), isError, std::move(uuid), std::move(parent));
}

// A sidechain item that holds the prompt as its text, with no parent.
inline NormalizedItem sidechainPrompt(std::string prompt, std::string uuid) {
    return NormalizedItem::textual(ItemType::Sidechain, std::move(prompt), std::move(uuid), std::nullopt);
}

// Parses JSON text and turns it into an AgentState.
inline AgentState agentState(const char* json) { return parseAgentState(json::parse(json)); }

}  // namespace quorvel::messages::testing
