/*
 * Holds the pure logic of the new-session screen. openState builds a State from the World's
 * settings, machines and sessions, together with the open parameters and a saved draft.
 * applyIntent and applyDetection then change that State in place and return Effects listing the
 * settings to write and whether the draft or the machine changed. view turns State and World into
 * the JSON the screen renders. Profiles are built-ins merged with the user's saved ones, and the
 * availability rules decide which of them the current agent can use.
 */
#include "newsession/new_session.hpp"

#include "encoding/json_fields.hpp"
#include "encoding/text_lines.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvel::newsession {

namespace {

using encoding::arrayField;
using encoding::boolField;
using encoding::objectField;
using encoding::stringField;

std::string capitalised(std::string agent) {
    if (!agent.empty()) agent[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(agent[0])));
    return agent;
}

// Gemini is allowed only when the experiments setting is on; any other name, including an empty
// one, is refused.
bool agentAllowed(const std::string& agent, const World& world) {
    return agent == "claude" || agent == "codex" || (agent == "gemini" && world.experiments());
}

// A session that was never updated (updatedAt 0) sorts by its creation time instead.
double newest(const SessionPlace& s) { return s.updatedAt != 0 ? s.updatedAt : s.createdAt; }

std::vector<const SessionPlace*> byNewest(const World& world) {
    std::vector<const SessionPlace*> list;
    for (const auto& s : world.sessions) list.push_back(&s);
    // Sorts newest first, and stable_sort keeps the world's order among equal times. The pointers
    // stay valid only while world.sessions is unchanged.
    std::stable_sort(list.begin(), list.end(), [](auto* a, auto* b) { return newest(*a) > newest(*b); });
    return list;
}

void pushOnce(std::vector<std::string>& list, const std::string& value) {
    // Skips empty values; the first occurrence of a value keeps its place.
    if (!value.empty() && std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

std::string requireString(const json::object& intent, std::string_view key) {
    auto v = stringField(intent, key);
    // Throws when the key is absent or not a string, so applyIntent rejects the whole intent.
    if (!v) throw std::invalid_argument("intent." + std::string(key) + " must be a string");
    return *v;
}

json::value optionJson(const Option& o) { return agents::toJson(o); }

// Changing machine resets the folder to that machine's default and clears the detection and stored
// values, because both belonged to the previous machine.
void selectMachine(State& state, const World& world, const std::string& id) {
    state.machineId = id;
    state.path = defaultFolder(world, id);
    state.detection = {};
    state.values.clear();
}

// A disallowed agent falls back to claude. Choosing the agent already set records nothing.
// Otherwise the choice goes into the settings delta, and mode and model are resolved again for the
// new agent.
void setAgent(State& state, const World& world, std::string agent, Effects& fx) {
    if (!agentAllowed(agent, world)) agent = "claude";
    if (agent == state.agent) return;
    state.agent = agent;
    fx.settingsDelta["lastUsedAgent"] = agent;
    fx.draftChanged = true;
    revalidateOptions(state, world);
}

// Removes every string equal to value, or appends value if it was absent; non-string items are
// kept. For example, ["a","b"] toggled with "a" gives ["b"], and with "c" gives ["a","b","c"].
json::array toggled(const json::array* list, const std::string& value) {
    json::array out;
    bool removed = false;
    if (list)
        for (const auto& item : *list) {
            if (item.is_string() && item.as_string() == value) {
                removed = true;
                continue;
            }
            out.push_back(item);
        }
    if (!removed) out.push_back(json::value(value));
    return out;
}

}  // namespace

bool World::experiments() const { return boolField(settings, "experiments").value_or(false); }

const Machine* World::machine(const std::string& id) const {
    for (const auto& m : machines)
        if (m.id == id) return &m;
    return nullptr;
}

// Built-ins come first, each skipped when a user profile has the same id so that the user's copy
// is listed instead. Then come all user entries that are objects, in their saved order.
std::vector<profiles::Profile> profilesOnOffer(const World& world) {
    std::vector<profiles::Profile> list;
    const auto* user = arrayField(world.settings, "profiles");
    auto userWith = [&](std::string_view id) -> const json::object* {
        if (user)
            for (const auto& p : *user)
                if (stringField(p.if_object(), "id") == id) return &p.as_object();
        return nullptr;
    };
    for (auto id : profiles::builtInIds()) {
        if (userWith(id)) continue;  // shown among the user's profiles below
        list.push_back(*profiles::builtInProfile(id, world.nowMs));
    }
    if (user)
        for (const auto& p : *user)
            if (p.is_object()) list.push_back(p.as_object());
    return list;
}

// Searches the merged list, so an id overridden by the user returns the user's copy.
std::optional<profiles::Profile> findProfile(const World& world, const std::string& id) {
    for (auto& p : profilesOnOffer(world))
        if (stringField(p, "id") == id) return p;
    return std::nullopt;
}

std::string defaultFolder(const World& world, const std::string& machineId) {
    const SessionPlace* latest = nullptr;
    for (const auto& s : world.sessions)
        if (s.machineId == machineId && !s.path.empty() && (!latest || s.createdAt > latest->createdAt)) latest = &s;
    if (latest) return latest->path;
    const auto* m = world.machine(machineId);
    return m ? m->home : std::string();
}

std::vector<std::string> recentFolders(const World& world, const std::string& machineId) {
    std::vector<std::string> folders;
    // Saved pairs for this machine come first in stored order, then this machine's session folders
    // newest first, with no repeats or empties.
    if (const auto* pairs = arrayField(world.settings, "recentMachinePaths"))
        for (const auto& pair : *pairs)
            if (stringField(pair.if_object(), "machineId") == machineId)
                pushOnce(folders, stringField(pair.if_object(), "path").value_or(""));
    for (const auto* s : byNewest(world))
        if (s->machineId == machineId) pushOnce(folders, s->path);
    return folders;
}

std::vector<std::string> recentMachines(const World& world) {
    std::vector<std::string> ids;
    for (const auto* s : byNewest(world)) pushOnce(ids, s->machineId);
    return ids;
}

// Rewrites a path under home to start with "~", accepting either separator. Trailing separators
// are trimmed from home, but a lone "/" stays. For example, home "/home/u/" and path "/home/u/src"
// give "~/src", while "/home/user2" is kept because the character after the prefix is not a
// separator.
std::string relativeToHome(const std::string& path, const std::string& home) {
    if (home.empty()) return path;
    std::string h = home;
    while (h.size() > 1 && (h.back() == '/' || h.back() == '\\')) h.pop_back();
    if (path == h) return "~";
    if (path.size() > h.size() && path.compare(0, h.size(), h) == 0 && (path[h.size()] == '/' || path[h.size()] == '\\'))
        return "~" + path.substr(h.size());
    return path;
}

std::string resolveAgainstHome(const std::string& path, const std::string& home) {
    if (home.empty() || path.empty() || path[0] != '~') return path;
    std::string h = home;
    while (h.size() > 1 && (h.back() == '/' || h.back() == '\\')) h.pop_back();
    const char sep = h.find_last_of("/\\") != std::string::npos && h[h.find_last_of("/\\")] == '\\' ? '\\' : '/';
    if (path == "~") return h;
    if (path[1] == '/' || path[1] == '\\') {
        std::string rest = path.substr(2);
        if (sep == '\\') std::replace(rest.begin(), rest.end(), '/', '\\');
        return rest.empty() ? h : h + sep + rest;
    }
    return path;
}

// Offers the current key together with "default" (for modes) or the agent's default model to
// resolveCurrentOption, and takes the first offered option if nothing resolves. An empty mode list
// leaves the mode unchanged; an empty model list clears the model.
void revalidateOptions(State& state, const World& world) {
    if (!world.options) return;
    auto options = world.options(state.agent);
    if (const auto* mode = agents::resolveCurrentOption(options.modes, {state.permissionMode, "default"}))
        state.permissionMode = mode->key;
    else if (!options.modes.empty())
        state.permissionMode = options.modes.front().key;
    if (const auto* model = agents::resolveCurrentOption(options.models, {state.model.value_or(""), options.defaultModel}))
        state.model = model->key;
    else
        state.model = options.models.empty() ? std::nullopt : std::optional(options.models.front().key);
}

State openState(const World& world, const OpenParams& params, const std::optional<json::object>& draft) {
    State s;
    s.open = true;
    auto lastProfile = stringField(world.settings, "lastUsedProfile");
    // A remembered profile is kept only if it is still on offer; otherwise "anthropic" is used.
    s.profileId = lastProfile && findProfile(world, *lastProfile) ? *lastProfile : "anthropic";
    auto lastAgent = stringField(world.settings, "lastUsedAgent").value_or("");
    // An empty or disallowed remembered agent becomes claude.
    s.agent = agentAllowed(lastAgent, world) && !lastAgent.empty() ? lastAgent : "claude";
    s.sessionType = "simple";
    if (world.options) {
        auto options = world.options(s.agent);
        const auto* mode = agents::resolveCurrentOption(options.modes, {stringField(world.settings, "lastUsedPermissionMode").value_or(""), "default"});
        s.permissionMode = mode ? mode->key : (options.modes.empty() ? "default" : options.modes.front().key);
        const auto* model = agents::resolveCurrentOption(options.models, {stringField(world.settings, "lastUsedModelMode").value_or(""), options.defaultModel});
        if (model) s.model = model->key;
        else if (!options.models.empty()) s.model = options.models.front().key;
    }
    // The machine is the first saved machine/path pair whose machine still exists, else the first
    // known machine, else none.
    if (const auto* pairs = arrayField(world.settings, "recentMachinePaths"))
        for (const auto& pair : *pairs) {
            auto id = stringField(pair.if_object(), "machineId");
            if (id && world.machine(*id)) {
                s.machineId = *id;
                break;
            }
        }
    if (!s.machineId && !world.machines.empty()) s.machineId = world.machines.front().id;
    if (s.machineId) s.path = defaultFolder(world, *s.machineId);
    // An explicit prompt takes precedence over the saved draft's input.
    if (params.prompt) s.text = *params.prompt;
    else if (draft) s.text = stringField(*draft, "input").value_or("");
    // Switching through selectMachine first resets the folder to the new machine's default, so a
    // path parameter applied afterwards can still override it.
    if (params.machineId && params.machineId != s.machineId && world.machine(*params.machineId))
        selectMachine(s, world, *params.machineId);
    // A path parameter of only whitespace is ignored; a kept path is stored as given, without
    // trimming.
    if (params.path && !encoding::trim(*params.path).empty() && *params.path != s.path) s.path = *params.path;
    return s;
}

// Dispatches on intent.type; an unknown type or a missing required string throws invalid_argument.
// The World is never changed, and settings changes leave only through fx.settingsDelta.
Effects applyIntent(State& state, const World& world, const json::object& intent) {
    Effects fx;
    const auto type = requireString(intent, "type");
    if (type == "selectMachine") {
        auto id = requireString(intent, "machineId");
        // Reselecting the current machine keeps its folder and detection, but still marks the
        // draft as changed.
        if (state.machineId != id) {
            selectMachine(state, world, id);
            fx.machineChanged = true;
        }
        fx.draftChanged = true;
    } else if (type == "selectPath") {
        auto path = requireString(intent, "path");
        const auto* m = state.machineId ? world.machine(*state.machineId) : nullptr;
        // The typed path is trimmed, and a leading "~" is expanded against the selected machine's
        // home.
        state.path = resolveAgainstHome(std::string(encoding::trim(path)), m ? m->home : "");
        fx.draftChanged = true;
    } else if (type == "setAgent") {
        setAgent(state, world, requireString(intent, "agent"), fx);
    } else if (type == "cycleAgent") {
        // Cycles claude → codex → gemini (only with experiments) → claude; any other agent goes to
        // claude.
        std::string next = state.agent == "claude" ? "codex" : state.agent == "codex" && world.experiments() ? "gemini" : "claude";
        setAgent(state, world, next, fx);
    } else if (type == "setPermissionMode") {
        // Mode and model keys are stored as given; revalidateOptions corrects them only when the
        // agent changes.
        state.permissionMode = requireString(intent, "key");
        fx.settingsDelta["lastUsedPermissionMode"] = state.permissionMode;
        fx.draftChanged = true;
    } else if (type == "setModel") {
        state.model = requireString(intent, "key");
        // This branch does not set draftChanged, and draftRecord stores no model.
        fx.settingsDelta["lastUsedModelMode"] = *state.model;
    } else if (type == "setSessionType") {
        auto value = requireString(intent, "sessionType");
        // Any value other than "worktree" becomes "simple".
        state.sessionType = value == "worktree" ? "worktree" : "simple";
        fx.draftChanged = true;
    } else if (type == "setText") {
        state.text = requireString(intent, "text");
        fx.draftChanged = true;
    } else if (type == "selectProfile") {
        auto profile = findProfile(world, requireString(intent, "profileId"));
        // An unknown or unselectable profile is ignored with empty Effects and no error.
        if (!profile) return fx;
        if (!profileSelectable(*profile, state.agent, state.detection, world)) return fx;
        state.profileId = stringField(*profile, "id").value_or("anthropic");
        auto agents = profiles::compatibleAgents(*profile);
        // A profile compatible with exactly one agent, detected and allowed, switches to that
        // agent. Its default session type is then applied unchecked, and its default mode is
        // resolved against the options of the possibly new agent.
        if (agents.size() == 1 && !state.detection.missing(agents[0]) && agentAllowed(agents[0], world))
            setAgent(state, world, agents[0], fx);
        if (auto sessionType = stringField(*profile, "defaultSessionType")) state.sessionType = *sessionType;
        if (auto mode = stringField(*profile, "defaultPermissionMode"); mode && world.options) {
            auto options = world.options(state.agent);
            const auto* resolved = agents::resolveCurrentOption(options.modes, {*mode, "default"});
            if (resolved) state.permissionMode = resolved->key;
        }
        fx.draftChanged = true;
    } else if (type == "deleteProfile") {
        auto id = requireString(intent, "profileId");
        // Writes the user's list back without that id; for a built-in id the list comes back
        // unchanged. A remembered or current choice of that id falls back to "anthropic".
        json::array kept;
        if (const auto* list = arrayField(world.settings, "profiles"))
            for (const auto& p : *list)
                if (stringField(p.if_object(), "id") != id) kept.push_back(p);
        fx.settingsDelta["profiles"] = std::move(kept);
        if (stringField(world.settings, "lastUsedProfile") == id) fx.settingsDelta["lastUsedProfile"] = nullptr;
        if (state.profileId == id) state.profileId = "anthropic";
    } else if (type == "toggleFavoriteMachine") {
        fx.settingsDelta["favoriteMachines"] = toggled(arrayField(world.settings, "favoriteMachines"), requireString(intent, "machineId"));
    } else if (type == "toggleFavoriteDirectory") {
        const auto* m = state.machineId ? world.machine(*state.machineId) : nullptr;
        auto home = m ? m->home : std::string();
        // Entries are compared after expanding "~", so "~/src" and "/home/u/src" count as the same
        // favourite; new entries are stored relative to home.
        auto path = resolveAgainstHome(requireString(intent, "path"), home);
        if (path == home) return fx;  // the home is always a favourite
        auto relative = relativeToHome(path, home);
        json::array out;
        bool removed = false;
        if (const auto* list = arrayField(world.settings, "favoriteDirectories"))
            for (const auto& item : *list) {
                if (item.is_string() && resolveAgainstHome(std::string(item.as_string()), home) == path) {
                    removed = true;
                    continue;
                }
                out.push_back(item);
            }
        if (!removed) out.push_back(json::value(relative));
        fx.settingsDelta["favoriteDirectories"] = std::move(out);
    } else if (type == "dismissWarning") {
        auto agent = requireString(intent, "agent");
        auto scope = requireString(intent, "scope");
        // A "visit" dismissal lasts only for this State. "global" goes to the global section, and
        // any other scope goes under the selected machine. With no machine selected, the copy is
        // written back unchanged.
        if (scope == "visit") {
            state.closedWarnings.insert(agent);
        } else {
            // Starts from a copy of the saved object, or from one with empty "perMachine" and
            // "global" sections.
            json::object dismissed = objectField(world.settings, "dismissedCLIWarnings")
                                         ? *objectField(world.settings, "dismissedCLIWarnings")
                                         : json::object{{"perMachine", json::object{}}, {"global", json::object{}}};
            if (scope == "global") {
                dismissed["global"].as_object()[agent] = true;
            } else if (state.machineId) {
                auto& perMachine = dismissed["perMachine"].as_object();
                // Creates this machine's entry when it is missing or is not an object.
                if (!perMachine[*state.machineId].is_object()) perMachine[*state.machineId] = json::object{};
                perMachine[*state.machineId].as_object()[agent] = true;
            }
            fx.settingsDelta["dismissedCLIWarnings"] = std::move(dismissed);
        }
    } else {
        throw std::invalid_argument("intent.type is not known");
    }
    return fx;
}

Effects applyDetection(State& state, const World& world, Detection detection) {
    Effects fx;
    state.detection = std::move(detection);
    // Nothing changes unless the current agent is reported missing.
    if (!state.detection.missing(state.agent)) return fx;
    std::string fallback = "claude";
    // Falls back to the first of claude, codex and gemini (experiments only) reported present,
    // else claude. Without a detection timestamp, no agent counts as present.
    for (std::string agent : {"claude", "codex", "gemini"}) {
        if (agent == "gemini" && !world.experiments()) continue;
        if (state.detection.timestamp > 0 && state.detection.present.count(agent) && state.detection.present.at(agent)) {
            fallback = agent;
            break;
        }
    }
    setAgent(state, world, fallback, fx);
    return fx;
}

Availability profileAvailability(const profiles::Profile& profile, const std::string& agent, const Detection& detection) {
    auto agents = profiles::compatibleAgents(profile);
    // For an incompatible agent, the reason lists the profile's agents, capitalised and joined by
    // " or ". For example, agent "claude" with agents {codex, gemini} gives "requires-agent:Codex
    // or Gemini"; a profile with no agents gives "another agent".
    if (std::find(agents.begin(), agents.end(), agent) == agents.end()) {
        std::string names;
        for (const auto& a : agents) {
            if (a == agent) continue;
            if (!names.empty()) names += " or ";
            names += capitalised(a);
        }
        return {false, "requires-agent:" + (names.empty() ? std::string("another agent") : names)};
    }
    // Only a single-agent profile can fail on detection; otherwise the default-constructed
    // Availability is returned.
    if (agents.size() == 1 && detection.missing(agents[0])) return {false, "cli-not-detected:" + agents[0]};
    return {};
}

bool profileSelectable(const profiles::Profile& profile, const std::string& agent, const Detection& detection,
                       const World& world) {
    if (profileAvailability(profile, agent, detection).available) return true;
    // A profile made for one other agent may still be chosen when choosing it can switch to that agent.
    auto agents = profiles::compatibleAgents(profile);
    return agents.size() == 1 && agents[0] != agent && !detection.missing(agents[0]) && agentAllowed(agents[0], world);
}

namespace {

std::string hostOf(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto start = scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) host = host.substr(0, colon);
    return host;
}

// The last entry with the name wins; a matching entry without a string value resets the result to
// empty.
std::optional<std::string> variableValue(const profiles::Profile& profile, std::string_view name) {
    std::optional<std::string> found;
    if (const auto* list = arrayField(profile, "environmentVariables"))
        for (const auto& item : *list)
            if (stringField(item.if_object(), "name") == name) found = stringField(item.if_object(), "value");
    return found;
}

}  // namespace

// Joins with ", " the built-in mark, the compatible CLIs, a warning when the profile is
// unavailable, the model and the base URL's host.
std::string profileSubtitle(const profiles::Profile& profile, const Availability& availability,
                            const profiles::MachineValues& values) {
    std::vector<std::string> parts;
    if (boolField(profile, "isBuiltIn").value_or(false)) parts.emplace_back("Built-in");
    bool claude = profiles::isCompatible(profile, "claude");
    bool codex = profiles::isCompatible(profile, "codex");
    if (claude && codex) parts.emplace_back("Claude & Codex CLI");
    else if (claude) parts.emplace_back("Claude CLI");
    else if (codex) parts.emplace_back("Codex CLI");
    if (!availability.available) {
        const auto& r = availability.reason;
        // Parses profileAvailability's reasons back out; 15 and 17 are the lengths of
        // "requires-agent:" and "cli-not-detected:".
        if (r.rfind("requires-agent:", 0) == 0)
            parts.push_back("⚠️ This profile uses " + r.substr(15) + " CLI only");
        else if (r.rfind("cli-not-detected:", 0) == 0)
            parts.push_back("⚠️ " + capitalised(r.substr(17)) + " CLI not detected (this profile needs it)");
    }
    // The model is taken from anthropicConfig, then openaiConfig, then the ANTHROPIC_MODEL
    // variable. A template reference shows as "name: value", using the value resolved from the
    // machine's values when there is one and the raw text otherwise.
    auto model = stringField(objectField(profile, "anthropicConfig"), "model");
    if (!model || model->empty()) model = stringField(objectField(profile, "openaiConfig"), "model");
    if (model && !model->empty()) {
        parts.push_back(*model);
    } else if (auto raw = variableValue(profile, "ANTHROPIC_MODEL")) {
        if (auto t = profiles::parseTemplate(*raw)) {
            auto resolved = profiles::resolveEnvVarSubstitution(*raw, values);
            parts.push_back(t->name + ": " + resolved.value_or(*raw));
        } else {
            parts.push_back(*raw);
        }
    }
    if (auto raw = variableValue(profile, "ANTHROPIC_BASE_URL")) {
        auto t = profiles::parseTemplate(*raw);
        auto resolved = profiles::resolveEnvVarSubstitution(*raw, values);
        std::string shown = resolved ? (resolved->find("://") != std::string::npos ? hostOf(*resolved) : *resolved) : *raw;
        parts.push_back(t ? t->name + ": " + shown : shown);
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
    return out;
}

// Collects every variable that any offered profile can query, without duplicates and sorted by
// name.
std::vector<std::string> variablesToQuery(const World& world) {
    std::vector<std::string> names;
    for (const auto& p : profilesOnOffer(world))
        for (auto& name : profiles::queryableReferences(p)) pushOnce(names, name);
    std::sort(names.begin(), names.end());
    return names;
}

bool canSend(const State& state) {
    // Requires a profile, a machine and a non-blank folder, with no send already in progress.
    return !state.sending && !state.profileId.empty() && state.machineId && !encoding::trim(state.path).empty();
}

// The current machine/path pair goes first, followed by older pairs for other machines, up to ten
// pairs in total; older pairs for this machine are dropped.
json::object startSettingsDelta(const State& state, const World& world) {
    json::array pairs;
    pairs.push_back(json::object{{"machineId", state.machineId.value_or("")}, {"path", state.path}});
    if (const auto* previous = arrayField(world.settings, "recentMachinePaths"))
        for (const auto& pair : *previous) {
            if (pairs.size() >= 10) break;
            if (stringField(pair.if_object(), "machineId") != state.machineId) pairs.push_back(pair);
        }
    return {{"recentMachinePaths", std::move(pairs)},
            {"lastUsedAgent", state.agent},
            {"lastUsedProfile", state.profileId},
            {"lastUsedPermissionMode", state.permissionMode},
            {"lastUsedModelMode", state.model ? json::value(*state.model) : json::value(nullptr)}};
}

// A missing machine or an empty path is stored as null.
json::object draftRecord(const State& state, std::int64_t nowMs) {
    return {{"input", state.text},
            {"selectedMachineId", state.machineId ? json::value(*state.machineId) : json::value(nullptr)},
            {"selectedPath", state.path.empty() ? json::value(nullptr) : json::value(state.path)},
            {"agentType", state.agent},
            {"permissionMode", state.permissionMode},
            {"sessionType", state.sessionType},
            {"updatedAt", nowMs}};
}

// Matches by substring, and "timeout" is checked first, so a message containing both phrases gets
// the time-out text.
std::string startFailureText(std::string_view failure) {
    if (failure.find("timeout") != std::string_view::npos)
        return "Session startup timed out. The machine may be slow or the daemon may not be responding.";
    if (failure.find("Socket not connected") != std::string_view::npos)
        return "Not connected to server. Check your internet connection.";
    return "Failed to start session. Make sure the daemon is running on the target machine.";
}

json::object view(const State& state, const World& world) {
    const bool experiments = world.experiments();
    // Gemini appears in the agent-dependent lists only when experiments are on.
    std::vector<std::string> agentsShown = {"claude", "codex"};
    if (experiments) agentsShown.emplace_back("gemini");

    json::array machines;
    for (const auto& m : world.machines)
        machines.push_back(json::object{{"id", m.id},
                                        {"name", !m.displayName.empty() ? m.displayName : !m.host.empty() ? m.host : m.id},
                                        {"host", m.host},
                                        {"home", m.home},
                                        {"online", m.active}});
    const Machine* selected = state.machineId ? world.machine(*state.machineId) : nullptr;
    const std::string home = selected ? selected->home : std::string();

    json::object detection;
    // Detection is shown only after one has run (timestamp above zero); an agent missing from the
    // result shows as null.
    if (state.detection.timestamp > 0)
        for (const auto& a : agentsShown) {
            auto it = state.detection.present.find(a);
            detection[a] = it == state.detection.present.end() ? json::value(nullptr) : json::value(it->second);
        }

    json::array warnings;
    // Lists a missing-CLI warning for each shown agent unless it was dismissed globally, for this
    // machine, or for this visit; no warnings are listed without a selected machine.
    if (state.machineId) {
        const auto* dismissed = objectField(world.settings, "dismissedCLIWarnings");
        const auto* global = objectField(dismissed, "global");
        const auto* mine = objectField(objectField(dismissed, "perMachine"), *state.machineId);
        for (const auto& a : agentsShown)
            if (state.detection.missing(a) && !boolField(global, a).value_or(false) && !boolField(mine, a).value_or(false) &&
                !state.closedWarnings.count(a))
                warnings.emplace_back(a);
    }

    json::array profileRows;
    for (const auto& p : profilesOnOffer(world)) {
        auto availability = profileAvailability(p, state.agent, state.detection);
        bool claude = profiles::isCompatible(p, "claude"), codex = profiles::isCompatible(p, "codex");
        profileRows.push_back(json::object{
            {"id", stringField(p, "id").value_or("")},
            {"name", stringField(p, "name").value_or("")},
            {"isBuiltIn", boolField(p, "isBuiltIn").value_or(false)},
            {"available", availability.available},
            {"selectable", profileSelectable(p, state.agent, state.detection, world)},
            {"reason", availability.reason},
            {"subtitle", profileSubtitle(p, availability, state.values)},
            {"icon", claude && codex ? "✳꩜" : codex ? "꩜" : "✳"},
        });
    }

    json::array modes, models;
    if (world.options) {
        auto options = world.options(state.agent);
        for (const auto& o : options.modes) modes.push_back(optionJson(o));
        for (const auto& o : options.models) models.push_back(optionJson(o));
    }

    json::array recentPaths, favouritePaths, recentMachineIds, favouriteMachineIds;
    if (state.machineId)
        for (auto& f : recentFolders(world, *state.machineId)) recentPaths.emplace_back(f);
    // The home always comes first among the favourite folders; saved favourites are expanded
    // against it and deduplicated. With no home, the list stays empty.
    if (!home.empty()) {
        std::vector<std::string> favs{home};
        if (const auto* list = arrayField(world.settings, "favoriteDirectories"))
            for (const auto& item : *list)
                if (item.is_string()) pushOnce(favs, resolveAgainstHome(std::string(item.as_string()), home));
        for (auto& f : favs) favouritePaths.emplace_back(f);
    }
    // Recent machines that no longer exist are left out.
    for (auto& id : recentMachines(world))
        if (world.machine(id)) recentMachineIds.emplace_back(id);
    if (const auto* list = arrayField(world.settings, "favoriteMachines"))
        for (const auto& item : *list)
            if (item.is_string()) favouriteMachineIds.push_back(item);

    return {
        {"open", state.open},
        {"wizard", boolField(world.settings, "useEnhancedSessionWizard").value_or(false)},
        {"experiments", experiments},
        {"machines", std::move(machines)},
        {"machineId", state.machineId ? json::value(*state.machineId) : json::value(nullptr)},
        {"detection", state.detection.timestamp > 0 ? json::value(std::move(detection)) : json::value(nullptr)},
        {"path", state.path},
        {"pathDisplay", relativeToHome(state.path, home)},
        {"home", home},
        {"agent", state.agent},
        {"permissionMode", state.permissionMode},
        {"permissionModes", std::move(modes)},
        {"model", state.model ? json::value(*state.model) : json::value(nullptr)},
        {"models", std::move(models)},
        {"profileId", state.profileId},
        {"profiles", std::move(profileRows)},
        {"sessionType", state.sessionType},
        {"text", state.text},
        {"recentMachines", std::move(recentMachineIds)},
        {"favoriteMachines", std::move(favouriteMachineIds)},
        {"recentFolders", std::move(recentPaths)},
        {"favoriteFolders", std::move(favouritePaths)},
        {"warnings", std::move(warnings)},
        {"canSend", canSend(state)},
        {"sending", state.sending},
    };
}

}  // namespace quorvel::newsession
