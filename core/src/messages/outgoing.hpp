// The raw record of a message the user sends to an agent, before it is
// encrypted: the text, how it travels (permission mode, model) and the fixed
// instructions appended to the agent's system prompt.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>

namespace quorvel::messages {

// The fixed instruction text sent with every user message.
const std::string& systemPrompt();

// {"role": "user", "content": {"type": "text", "text"}, "meta": {...}}; `displayText`
// is what the conversation shows instead of `text` when present.
boost::json::value userTextRecord(const std::string& text, const std::optional<std::string>& displayText,
                                  const std::string& permissionMode, const std::optional<std::string>& model);

}  // namespace quorvel::messages
