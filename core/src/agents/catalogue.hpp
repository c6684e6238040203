// What each agent offers to choose from: its permission modes and models, with
// the defaults, and a session's own lists when its metadata carries them.
// Names that the page translates travel as text keys beside their English form.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::agents {

enum class Agent { claude, codex, gemini };

// A session's `flavor` or a picker's agent name; "gpt" and "openai" sessions
// are Codex's, anything else (or nothing) is Claude.
Agent agentFromName(std::string_view name);
std::string_view agentName(Agent agent);

struct ModeOption {
    std::string key;
    std::string name;  // English
    std::string nameKey;  // text key when the page translates the name, else empty
    std::optional<std::string> description;

    bool operator==(const ModeOption&) const = default;
};

// `metadata` is the session's decrypted metadata, or null (a new session).
std::vector<ModeOption> permissionModes(Agent agent, const boost::json::value* metadata);
std::vector<ModeOption> models(Agent agent, const boost::json::value* metadata);

std::string_view defaultPermissionModeKey(Agent agent);
std::string_view defaultModelKey(Agent agent);

// The option named by the first candidate that names one; empty candidates are skipped.
const ModeOption* resolveCurrentOption(const std::vector<ModeOption>& options,
                                       std::initializer_list<std::string_view> candidates);

boost::json::object toJson(const ModeOption& option);

}  // namespace quorvel::agents
