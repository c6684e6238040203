/*
 * Validates and merges the synced settings from one table, in which each declared field has a
 * name, a check and a fallback. Defaults, parsing, delta checks and partial parsing all read that
 * table, so adding a row is enough to declare a field. Keys not in the table are never checked and
 * pass through parsing and merging. Backend profiles in the `profiles` list have their own nested
 * checkers, which are also exposed for single profiles.
 */
#include "settings/settings.hpp"

#include "settings/json_checks.hpp"

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include <vector>

namespace quorvel::settings {

namespace {

using namespace checks;

// Accepts uppercase letters and underscores, plus digits anywhere but first. For example,
// "API_KEY2" passes, while "2KEY" and "path" fail.
bool isEnvName(std::string_view s) {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// "${NAME}" or "${NAME:-fallback}" (the fallback without '}').
bool isUrlTemplate(std::string_view s) {
    // The shortest template, "${X}", has four characters.
    if (s.size() < 4 || s.substr(0, 2) != "${" || s.back() != '}') return false;
    std::string_view inner = s.substr(2, s.size() - 3);
    auto colon = inner.find(":-");
    std::string_view name = inner.substr(0, colon);
    if (!isEnvName(name)) return false;
    if (colon == std::string_view::npos) return true;
    return inner.substr(colon + 2).find('}') == std::string_view::npos;
}

bool isUrlOrTemplate(const json::value& v) {
    if (!v.is_string()) return false;
    std::string_view s = v.as_string();
    // An empty string is accepted, so it can mean "not set". Otherwise the value must be a
    // template or an absolute URI as boost.urls parses it.
    return s.empty() || isUrlTemplate(s) || boost::urls::parse_absolute_uri(s).has_value();
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). So "é", which is two bytes,
// counts as one.
std::size_t codePoints(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool isProfileName(const json::value& v) {
    if (!v.is_string()) return false;
    auto n = codePoints(v.as_string());
    // A profile name has 1 to 100 code points, counted as above.
    return n >= 1 && n <= 100;
}
bool isNonEmptyString(const json::value& v) { return v.is_string() && !v.as_string().empty(); }
bool isDescription(const json::value& v) { return v.is_string() && codePoints(v.as_string()) <= 500; }

bool isEnvironmentVariables(const json::value& v) {
    if (!v.is_array()) return false;
    for (auto& entry : v.as_array()) {
        if (!fieldsPass(entry, {{"name", isString, true}, {"value", isString, true}})) return false;
        // Beyond being a string, the name must follow isEnvName. For example, a lowercase "path"
        // rejects the whole list.
        if (!isEnvName(entry.at("name").as_string())) return false;
    }
    return true;
}

bool isAnthropicConfig(const json::value& v) {
    return fieldsPass(v, {{"baseUrl", isUrlOrTemplate}, {"authToken", isString}, {"model", isString}});
}
bool isOpenAIConfig(const json::value& v) {
    return fieldsPass(v, {{"apiKey", isString}, {"baseUrl", isUrlOrTemplate}, {"model", isString}});
}
bool isAzureConfig(const json::value& v) {
    return fieldsPass(v, {{"apiKey", isString},
                          {"endpoint", isUrlOrTemplate},
                          {"apiVersion", isString},
                          {"deploymentName", isString}});
}
bool isTogetherConfig(const json::value& v) { return fieldsPass(v, {{"apiKey", isString}, {"model", isString}}); }
bool isTmuxConfig(const json::value& v) {
    return fieldsPass(v, {{"sessionName", isString}, {"tmpDir", isString}, {"updateEnvironment", isBool}});
}
bool isCompatibility(const json::value& v) {
    return fieldsPass(v, {{"claude", isBool}, {"codex", isBool}, {"gemini", isBool}});
}
bool isSessionType(const json::value& v) { return isOneOf(v, {"simple", "worktree"}); }
bool isPermissionMode(const json::value& v) {
    return isOneOf(v, {"default", "acceptEdits", "bypassPermissions", "plan", "read-only", "safe-yolo", "yolo"});
}

// An empty array is valid. A single invalid profile rejects the whole list.
bool isProfileList(const json::value& v) {
    if (!v.is_array()) return false;
    for (auto& item : v.as_array())
        if (!isValidBackendProfile(item)) return false;
    return true;
}

bool isRecentMachinePaths(const json::value& v) {
    if (!v.is_array()) return false;
    for (auto& item : v.as_array())
        if (!fieldsPass(item, {{"machineId", isString, true}, {"path", isString, true}})) return false;
    return true;
}

bool isAgentFlags(const json::value& v) {
    return fieldsPass(v, {{"claude", isBool}, {"codex", isBool}, {"gemini", isBool}});
}
// Both keys must be present. `global` and every value under `perMachine` must pass the per-agent
// flag check, while the machine keys themselves are not checked.
bool isDismissedWarnings(const json::value& v) {
    if (!v.is_object()) return false;
    const auto& o = v.as_object();
    const json::value* perMachine = o.if_contains("perMachine");
    const json::value* global = o.if_contains("global");
    if (!perMachine || !global || !perMachine->is_object() || !isAgentFlags(*global)) return false;
    for (auto& [machine, flags] : perMachine->as_object())
        if (!isAgentFlags(flags)) return false;
    return true;
}

// One row of the settings table: the key, the check a present value must pass, and the value used
// when it is absent or the record is reset.
struct Declared {
    std::string_view name;
    bool (*check)(const json::value&);
    json::value fallback;
};

// Built once, on first use, as a function-local static. findDeclared scans the table in this row
// order.
const std::vector<Declared>& declared() {
    static const std::vector<Declared> fields = [] {
        std::vector<Declared> f;
        // Any number passes the check. Only an absent field falls back to SUPPORTED_SCHEMA_VERSION
        // (2).
        f.push_back({"schemaVersion", isNumber, SUPPORTED_SCHEMA_VERSION});
        f.push_back({"viewInline", isBool, false});
        f.push_back({"inferenceOpenAIKey", isNullableString, nullptr});
        f.push_back({"expandTodos", isBool, true});
        f.push_back({"showLineNumbers", isBool, true});
        f.push_back({"showLineNumbersInToolViews", isBool, false});
        f.push_back({"wrapLinesInDiffs", isBool, false});
        f.push_back({"analyticsOptOut", isBool, false});
        f.push_back({"experiments", isBool, false});
        f.push_back({"useEnhancedSessionWizard", isBool, false});
        f.push_back({"alwaysShowContextSize", isBool, false});
        f.push_back({"agentInputEnterToSend", isBool, true});
        f.push_back({"avatarStyle", isString, "brutalist"});
        f.push_back({"showFlavorIcons", isBool, false});
        f.push_back({"compactSessionView", isBool, false});
        f.push_back({"hideInactiveSessions", isBool, false});
        f.push_back({"reviewPromptAnswered", isBool, false});
        f.push_back({"reviewPromptLikedApp", isNullableBool, nullptr});
        f.push_back({"voiceAssistantLanguage", isNullableString, nullptr});
        f.push_back({"preferredLanguage", isNullableString, nullptr});
        f.push_back({"recentMachinePaths", isRecentMachinePaths, json::array{}});
        f.push_back({"lastUsedAgent", isNullableString, nullptr});
        f.push_back({"lastUsedPermissionMode", isNullableString, nullptr});
        f.push_back({"lastUsedModelMode", isNullableString, nullptr});
        f.push_back({"profiles", isProfileList, json::array{}});
        f.push_back({"lastUsedProfile", isNullableString, nullptr});
        f.push_back({"favoriteDirectories", isStringList, json::array{"~/src", "~/Desktop", "~/Documents"}});
        f.push_back({"favoriteMachines", isStringList, json::array{}});
        f.push_back({"dismissedCLIWarnings", isDismissedWarnings,
                     json::object{{"perMachine", json::object{}}, {"global", json::object{}}}});
        return f;
    }();
    return fields;
}

// Linear search over the table. Nullptr means the key is undeclared.
const Declared* findDeclared(std::string_view name) {
    for (const auto& field : declared())
        if (field.name == name) return &field;
    return nullptr;
}

// Undeclared keys never fail, and absent declared keys are not required, so an empty object is
// valid.
bool declaredFieldsValid(const json::object& object) {
    for (const auto& [key, value] : object)
        if (const Declared* field = findDeclared(key); field && !field->check(value)) return false;
    return true;
}

}  // namespace

// Several fields carry a `true` flag in their entry, and every listed field must pass its check.
// Nested configs use the checkers above.
bool isValidBackendProfile(const json::value& value) {
    return fieldsPass(value, {{"id", isNonEmptyString, true},
                              {"name", isProfileName, true},
                              {"description", isDescription},
                              {"anthropicConfig", isAnthropicConfig},
                              {"openaiConfig", isOpenAIConfig},
                              {"azureOpenAIConfig", isAzureConfig},
                              {"togetherAIConfig", isTogetherConfig},
                              {"tmuxConfig", isTmuxConfig},
                              {"startupBashScript", isString},
                              {"environmentVariables", isEnvironmentVariables},
                              {"defaultSessionType", isSessionType},
                              {"defaultPermissionMode", isPermissionMode},
                              {"defaultModelMode", isString},
                              {"compatibility", isCompatibility},
                              {"isBuiltIn", isBool},
                              {"createdAt", isNumber},
                              {"updatedAt", isNumber},
                              {"version", isString}});
}

// Each declared field with its fallback, built once from the table.
const Settings& settingsDefaults() {
    static const Settings defaults = [] {
        Settings s;
        for (const auto& field : declared()) s[field.name] = field.fallback;
        return s;
    }();
    return defaults;
}

// For example, {"viewInline":"yes","theme":"dark"} fails on viewInline. The result then has every
// declared field at its default, and "theme" is kept as "dark".
Settings settingsParse(const json::value& value) {
    Settings result = settingsDefaults();
    if (!value.is_object()) return result;
    const auto& object = value.as_object();
    const bool valid = declaredFieldsValid(object);
    for (const auto& [key, field] : object) {
        // An invalid record keeps only what this client does not know about.
        if (!valid && findDeclared(key)) continue;
        result[key] = field;
    }
    // The "zh" code is rewritten only in valid records. An invalid record already carries the
    // default null.
    if (valid) {
        if (auto* language = result.if_contains("preferredLanguage"); language && *language == "zh")
            *language = "zh-Hans";
    }
    return result;
}

// Delta keys overwrite settings keys, and defaults fill only keys absent from both. No validation
// happens here, and undeclared delta keys are kept. isValidSettingsDelta is the matching check.
Settings applySettings(const Settings& settings, const json::object& delta) {
    Settings result = settings;
    for (const auto& [key, value] : delta) result[key] = value;
    for (const auto& [key, value] : settingsDefaults())
        if (!result.contains(key)) result[key] = value;
    return result;
}

bool isValidSettingsDelta(const json::value& delta) {
    return delta.is_object() && declaredFieldsValid(delta.as_object());
}

// Unlike settingsParse, undeclared keys are dropped here. An invalid object gives an empty result,
// not its valid part.
json::object parsePartialSettings(const json::value& value) {
    json::object result;
    if (!isValidSettingsDelta(value)) return result;
    for (const auto& [key, field] : value.as_object())
        if (findDeclared(key)) result[key] = field;
    return result;
}

}  // namespace quorvel::settings
