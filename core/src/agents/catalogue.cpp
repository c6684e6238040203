/*
 * Maps agent names to the Agent enum and back, and builds the lists of permission modes and models
 * that a picker offers for an agent. permissionModes and models first try a list read from the
 * session's metadata and fall back to the built-in list when that gives nothing; permission modes
 * then get plain names where known awkward ones were reported. resolveCurrentOption picks the
 * current entry by priority of candidate keys, and toJson turns an entry into the object the page
 * reads, with null standing for an empty text key or an absent description.
 */
#include "agents/catalogue.hpp"

#include <algorithm>
#include <cctype>

namespace quorvel::agents {

namespace json = boost::json;

// Matching is exact and case-sensitive, so "Codex", the empty string and any unknown name all fall
// through to claude.
Agent agentFromName(std::string_view name) {
    if (name == "codex" || name == "gpt" || name == "openai") return Agent::codex;
    if (name == "gemini") return Agent::gemini;
    return Agent::claude;
}

std::string_view agentName(Agent agent) {
    switch (agent) {
        case Agent::codex: return "codex";
        case Agent::gemini: return "gemini";
        // The claude case breaks out so that the return after the switch also covers any value
        // outside the three enumerators.
        case Agent::claude: break;
    }
    return "claude";
}

namespace {

// An option whose name the page translates through `nameKey`, keeping the English `name` beside
// it; these never carry a description.
ModeOption translated(std::string_view key, std::string_view name, std::string_view nameKey) {
    return {std::string(key), std::string(name), std::string(nameKey), std::nullopt};
}

// An option with an empty text key, so the page shows `name` as given; the description is copied
// only when one is passed.
ModeOption fixed(std::string_view key, std::string_view name, std::optional<std::string_view> description) {
    return {
        std::string(key), std::string(name), {}, description ? std::optional<std::string>(*description) : std::nullopt};
}

std::vector<ModeOption> builtInPermissionModes(Agent agent) {
    switch (agent) {
        // Codex and Gemini share the keys default, read-only, safe-yolo and yolo, but their names
        // and text keys differ.
        case Agent::codex:
            return {translated("default", "CLI Settings", "agentInput.codexPermissionMode.default"),
                    translated("read-only", "Read Only Mode", "agentInput.codexPermissionMode.readOnly"),
                    translated("safe-yolo", "Safe YOLO", "agentInput.codexPermissionMode.safeYolo"),
                    translated("yolo", "YOLO", "agentInput.codexPermissionMode.yolo")};
        case Agent::gemini:
            return {translated("default", "Default", "agentInput.geminiPermissionMode.default"),
                    translated("read-only", "Read Only", "agentInput.geminiPermissionMode.readOnly"),
                    translated("safe-yolo", "Safe YOLO", "agentInput.geminiPermissionMode.safeYolo"),
                    translated("yolo", "YOLO", "agentInput.geminiPermissionMode.yolo")};
        case Agent::claude: break;
    }
    // Claude's list, also returned for any value the switch does not name.
    return {translated("default", "Default", "agentInput.permissionMode.default"),
            translated("acceptEdits", "Accept Edits", "agentInput.permissionMode.acceptEdits"),
            translated("plan", "Plan Mode", "agentInput.permissionMode.plan"),
            translated("bypassPermissions", "Yolo", "agentInput.permissionMode.bypassPermissions")};
}

std::vector<ModeOption> builtInModels(Agent agent) {
    switch (agent) {
        case Agent::codex:
            return {translated("gpt-5-codex-high", "gpt-5-codex high", "agentInput.codexModel.gpt5CodexHigh"),
                    translated("gpt-5-codex-medium", "gpt-5-codex medium", "agentInput.codexModel.gpt5CodexMedium"),
                    translated("gpt-5-codex-low", "gpt-5-codex low", "agentInput.codexModel.gpt5CodexLow"),
                    translated("gpt-5-minimal", "GPT-5 Minimal", "agentInput.codexModel.gpt5Minimal"),
                    translated("gpt-5-low", "GPT-5 Low", "agentInput.codexModel.gpt5Low"),
                    translated("gpt-5-medium", "GPT-5 Medium", "agentInput.codexModel.gpt5Medium"),
                    translated("gpt-5-high", "GPT-5 High", "agentInput.codexModel.gpt5High")};
        case Agent::gemini:
            return {fixed("gemini-2.5-pro", "Gemini 2.5 Pro", "Most capable"),
                    fixed("gemini-2.5-flash", "Gemini 2.5 Flash", "Fast & efficient"),
                    fixed("gemini-2.5-flash-lite", "Gemini 2.5 Flash Lite", "Fastest")};
        case Agent::claude: break;
    }
    // Claude and Gemini models are shown untranslated with a description; Codex models are
    // translated and have none.
    return {fixed("default", "Default", "Use CLI settings"),
            fixed("adaptiveUsage", "Adaptive Usage", "Balanced model routing"),
            fixed("sonnet", "Sonnet", "Fast and capable"), fixed("opus", "Opus", "Most capable")};
}

// A metadata list of { code, value, description } entries; entries without a
// usable code or value are skipped rather than shown blank.
std::vector<ModeOption> metadataOptions(const json::value* metadata, std::string_view field) {
    // Returns an empty list when metadata is null, not an object, or lacks `field` as an array,
    // which the callers take as a cue to use the built-in list. The entry's code becomes the
    // option's key and its value the name; for example
    // [{"code":"","value":"X"},{"code":"a","value":"A"}] yields one option, key "a" and name "A".
    std::vector<ModeOption> out;
    const auto* object = metadata ? metadata->if_object() : nullptr;
    const auto* list = object ? object->if_contains(field) : nullptr;
    if (!list || !list->is_array()) return out;
    for (const auto& entry : list->get_array()) {
        const auto* e = entry.if_object();
        if (!e) continue;
        const auto* code = e->if_contains("code");
        const auto* value = e->if_contains("value");
        // The code must be a non-empty string and the value a string; any other entry is skipped.
        if (!code || !code->is_string() || code->get_string().empty() || !value || !value->is_string()) continue;
        ModeOption option{std::string(code->get_string()), std::string(value->get_string()), {}, std::nullopt};
        if (const auto* d = e->if_contains("description"); d && d->is_string())
            option.description = std::string(d->get_string());
        out.push_back(std::move(option));
    }
    return out;
}

std::string trimmedLower(std::string_view text) {
    // When the text is empty or all whitespace both finds give npos, so checking `begin` alone is
    // enough; for example "  Plan/Plan\n" becomes "plan/plan".
    auto begin = text.find_first_not_of(" \t\r\n");
    auto end = text.find_last_not_of(" \t\r\n");
    std::string out =
        begin == std::string_view::npos ? std::string() : std::string(text.substr(begin, end - begin + 1));
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Agents that report "build, build" or "plan/plan" style names get plain ones.
void renameKnownModes(std::vector<ModeOption>& modes) {
    for (auto& mode : modes) {
        const auto name = trimmedLower(mode.name);
        const auto key = trimmedLower(mode.key);
        // Clearing the text key makes toJson send null, so the page shows the plain English name;
        // a key "build" with name " Build " is renamed "Build". None of the built-in names match
        // (Claude's "Plan Mode" lowers to "plan mode"), so only metadata lists change.
        if (name == "build, build" || (key == "build" && name == "build")) {
            mode.name = "Build";
            mode.nameKey.clear();
        } else if (name == "plan/plan" || (key == "plan" && name == "plan")) {
            mode.name = "Plan";
            mode.nameKey.clear();
        }
    }
}

}  // namespace

std::vector<ModeOption> permissionModes(Agent agent, const json::value* metadata) {
    std::vector<ModeOption> modes;
    // Claude and Codex always get the built-in modes; any other agent first reads "operatingModes"
    // from the metadata.
    if (agent != Agent::claude && agent != Agent::codex) modes = metadataOptions(metadata, "operatingModes");
    if (modes.empty()) modes = builtInPermissionModes(agent);
    renameKnownModes(modes);
    return modes;
}

std::vector<ModeOption> models(Agent agent, const json::value* metadata) {
    // Unlike permission modes, every agent, Claude and Codex included, takes a non-empty "models"
    // list from the metadata over its built-in one.
    auto fromMetadata = metadataOptions(metadata, "models");
    return fromMetadata.empty() ? builtInModels(agent) : fromMetadata;
}

// The same key for every agent; each built-in permission list starts with "default".
std::string_view defaultPermissionModeKey(Agent) { return "default"; }

// Each key is the first entry of that agent's built-in model list.
std::string_view defaultModelKey(Agent agent) {
    switch (agent) {
        case Agent::codex: return "gpt-5-codex-high";
        case Agent::gemini: return "gemini-2.5-pro";
        case Agent::claude: break;
    }
    return "default";
}

const ModeOption* resolveCurrentOption(const std::vector<ModeOption>& options,
                                       std::initializer_list<std::string_view> candidates) {
    // Candidates are tried in the given order, so an earlier one wins even when a later one also
    // matches; with duplicate keys the first option is returned. The pointer is into `options` and
    // stays valid only while that vector is unchanged.
    for (auto candidate : candidates) {
        if (candidate.empty()) continue;
        auto found =
            std::find_if(options.begin(), options.end(), [&](const ModeOption& o) { return o.key == candidate; });
        if (found != options.end()) return &*found;
    }
    return nullptr;
}

json::object toJson(const ModeOption& option) {
    return {{"key", option.key},
            {"name", option.name},
            {"nameKey", option.nameKey.empty() ? json::value(nullptr) : json::value(option.nameKey)},
            {"description", option.description ? json::value(*option.description) : json::value(nullptr)}};
}

}  // namespace quorvel::agents
