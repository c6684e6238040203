// Agent backend profiles: the built-in set, the `${VAR}` templates, the
// environment a profile gives a spawn, the secret test and the rules for
// saving user profiles. Pure functions over JSON records; clock and ids are
// parameters.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::profiles {

namespace json = boost::json;

using Profile = json::object;
// A machine's values of variables; null = not set there (or empty).
using MachineValues = std::map<std::string, std::optional<std::string>>;

// The built-in ids in their order of offer.
const std::vector<std::string_view>& builtInIds();
bool isBuiltInId(std::string_view id);
// The full built-in record, rebuilt each time; null for an unknown id.
std::optional<Profile> builtInProfile(std::string_view id, std::int64_t nowMs);

struct DocumentedVariable {
    std::string name;
    std::string expectedValue;
    std::string description;
    bool isSecret = false;
};
struct Documentation {
    std::string description;
    std::string setupGuideUrl;
    std::vector<DocumentedVariable> variables;
};
std::optional<Documentation> builtInDocumentation(std::string_view id);
json::object toJson(const Documentation& doc);

// The variables a spawn receives: the list first, then the provider and tmux fields on top.
std::map<std::string, std::string> profileEnvironment(const Profile& profile);

// A whole-value template `${NAME}`, `${NAME:-fallback}` or `${NAME:=fallback}`.
struct Template {
    std::string name;
    std::optional<std::string> fallback;
};
std::optional<Template> parseTemplate(std::string_view value);
// The distinct names referenced by the entries' values, in order of first use.
std::vector<std::string> extractEnvVarReferences(const json::array& variables);
// For display only: a template resolved with the machine's values; other values unchanged.
std::optional<std::string> resolveEnvVarSubstitution(std::string_view value, const MachineValues& machine);

bool isValidVariableName(std::string_view name);
// Secret when documented so (for the referenced variable of a template, else the name)
// or when the name or the referenced variable holds TOKEN, KEY, SECRET or AUTH.
bool isSecretVariable(std::string_view name, std::string_view value, const Documentation* doc);
// The names of the variables a profile makes the machine look up, secrets left out.
std::vector<std::string> queryableReferences(const Profile& profile);
// `<base>_COPY<n>` with the smallest free n.
std::string duplicateVariableName(std::string_view name, const std::vector<std::string>& existing);

bool isCompatible(const Profile& profile, std::string_view agent);
// The agents the profile is compatible with, in the order claude, codex, gemini.
std::vector<std::string> compatibleAgents(const Profile& profile);

// A new empty user profile and a copy of one.
Profile newProfile(std::string id, std::int64_t nowMs);
Profile duplicateProfile(const Profile& source, std::string id, std::int64_t nowMs);

// Saving an edited profile into the user's list.
struct SaveResult {
    json::array profiles;  // the new list (unchanged on error)
    std::string savedId;
    std::string error;  // empty on success; otherwise the text for the user
};
// A built-in id becomes a copy under `newId`. A trimmed name another profile
// already carries is refused with an error, never dropped silently.
SaveResult saveProfile(const json::array& userProfiles, Profile edited, const std::string& newId, std::int64_t nowMs);

}  // namespace quorvel::profiles
